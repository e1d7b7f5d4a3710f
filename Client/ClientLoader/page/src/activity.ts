// When the player last used the window: a pointer move, a click, a key or the wheel. A launcher
// left open and untouched is at rest, and at rest nothing on the page animates by itself (a
// carousel turn repaints the window for half a second, and a launcher may sit open for hours).
export const REST_AFTER_MS = 60_000;

let lastActivity = performance.now();

export function watchActivity(target: Document = document): void {
  const note = () => {
    lastActivity = performance.now();
  };
  for (const type of ["pointermove", "pointerdown", "keydown", "wheel"]) {
    target.addEventListener(type, note, { capture: true, passive: true });
  }
}

export function atRest(now: number = performance.now()): boolean {
  return now - lastActivity >= REST_AFTER_MS;
}
