// One card at a time, with arrows, dots, the mouse wheel and automatic advance.
import { atRest } from "./activity";
import { h, icon } from "./dom";

export const SLIDE_MS = 500;
export const PLAYER_PAUSE_MS = 4000;

export interface CarouselOptions {
  title: string;
  className: string;
  intervalMs: number;
  // Extra reason to hold the automatic advance (the news panel's open video).
  isHeld?: () => boolean;
}

export class Carousel {
  readonly element: HTMLElement;
  private readonly track: HTMLElement;
  private readonly dots: HTMLElement;
  private readonly arrows: HTMLButtonElement[];
  private cards: HTMLElement[] = [];
  private index = 0;
  private sliding = false;
  private hovered = false;
  private lastPlayerMove = -Infinity;
  private timer: number | undefined;

  constructor(private readonly options: CarouselOptions) {
    this.track = h("div", { class: "carousel-track" });
    this.dots = h("div", { class: "carousel-dots" });
    const previous = h(
      "button",
      { class: "carousel-arrow previous", type: "button", title: "Previous", "aria-label": "Previous" },
      icon(["M15 5l-7 7 7 7"], "icon stroke"),
    );
    const next = h(
      "button",
      { class: "carousel-arrow next", type: "button", title: "Next", "aria-label": "Next" },
      icon(["M9 5l7 7-7 7"], "icon stroke"),
    );
    previous.addEventListener("click", () => this.playerMove(this.index - 1, -1));
    next.addEventListener("click", () => this.playerMove(this.index + 1, 1));
    this.arrows = [previous, next];
    this.element = h(
      "section",
      { class: "panel carousel " + options.className, "aria-label": options.title },
      h("div", { class: "carousel-head" }, h("h2", { class: "panel-title" }, options.title), this.dots),
      h("div", { class: "carousel-body" }, this.track, previous, next),
    );
    this.element.addEventListener("mouseenter", () => (this.hovered = true));
    this.element.addEventListener("mouseleave", () => (this.hovered = false));
    this.element.addEventListener(
      "wheel",
      (event) => {
        if (event.deltaY === 0 || this.cards.length < 2) return;
        event.preventDefault();
        const step = event.deltaY > 0 ? 1 : -1;
        this.playerMove(this.index + step, step);
      },
      { passive: false },
    );
  }

  // Replaces the cards (or shows one placeholder element) and starts over at the first.
  setCards(cards: HTMLElement[]): void {
    this.cards = cards;
    this.index = 0;
    this.sliding = false;
    this.track.replaceChildren(...cards);
    cards.forEach((card, i) => card.classList.toggle("current", i === 0));
    this.dots.replaceChildren(
      ...cards.map((_, i) => {
        const dot = h("button", {
          class: "carousel-dot",
          type: "button",
          "aria-label": "Show card " + (i + 1),
        });
        dot.addEventListener("click", () => this.playerMove(i, i > this.index ? 1 : -1));
        return dot;
      }),
    );
    for (const arrow of this.arrows) arrow.hidden = cards.length < 2;
    this.dots.hidden = cards.length < 2;
    this.updateDots();
    window.clearInterval(this.timer);
    this.timer =
      cards.length >= 2 ? window.setInterval(() => this.autoAdvance(), this.options.intervalMs) : undefined;
  }

  get current(): number {
    return this.index;
  }

  private autoAdvance(): void {
    if (this.hovered || this.options.isHeld?.()) return;
    // A turn repaints the carousel for half a second. A launcher left open behind the game or
    // another window, minimised, or untouched for a minute is at rest: nobody watches it turn,
    // so it costs nothing.
    if (document.visibilityState !== "visible" || !document.hasFocus() || atRest()) return;
    if (performance.now() - this.lastPlayerMove < PLAYER_PAUSE_MS) return;
    this.move(this.index + 1, 1);
  }

  private playerMove(target: number, direction: 1 | -1): void {
    this.lastPlayerMove = performance.now();
    this.move(target, direction);
  }

  private move(target: number, direction: 1 | -1): void {
    const count = this.cards.length;
    if (this.sliding || count < 2) return;
    const to = ((target % count) + count) % count;
    if (to === this.index) return;
    const outgoing = this.cards[this.index];
    const incoming = this.cards[to];
    this.index = to;
    this.sliding = true;
    this.updateDots();
    incoming.classList.add("current");
    const shift = direction * 100;
    const timing = { duration: SLIDE_MS, easing: "ease-in-out" };
    outgoing.animate([{ transform: "translateX(0)" }, { transform: `translateX(${-shift}%)` }], timing);
    incoming.animate([{ transform: `translateX(${shift}%)` }, { transform: "translateX(0)" }], timing);
    // The slide ends on the page's timer clock rather than the animation's, so that it ends even
    // when the animation cannot run (a hidden window) and follows the same clock as the advance.
    window.setTimeout(() => {
      outgoing.classList.remove("current");
      this.sliding = false;
    }, SLIDE_MS);
  }

  private updateDots(): void {
    Array.from(this.dots.children).forEach((dot, i) => {
      dot.classList.toggle("active", i === this.index);
      if (i === this.index) dot.setAttribute("aria-current", "true");
      else dot.removeAttribute("aria-current");
    });
  }
}
