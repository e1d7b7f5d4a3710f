// Reads the store's news answer (appnews.newsitems) into cards: text fields, a picture and a
// video id taken from the item's BBCode-like contents.

export interface NewsItem {
  gid: string;
  title: string;
  url: string;
  feedlabel: string;
  date: number; // seconds since 1970; 0 when unknown
  image: string; // "" when the card has no picture
  videoId: string; // "" when the card has no video
}

export const CLAN_IMAGE_BASE = "https://clan.akamai.steamstatic.com/images";
const IMAGE_TOKENS = ["{STEAM_CLAN_IMAGE}", "{STEAM_CLAN_LOC_IMAGE}"];
const VIDEO_ID = /^[A-Za-z0-9_-]{6,20}$/;

export function videoThumbnailUrl(id: string): string {
  return "https://i.ytimg.com/vi/" + id + "/hqdefault.jpg";
}

export function videoEmbedUrl(id: string): string {
  return (
    "https://www.youtube-nocookie.com/embed/" + id + "?rel=0&modestbranding=1&fs=1&autoplay=1"
  );
}

export function videoWatchUrl(id: string): string {
  return "https://www.youtube.com/watch?v=" + id;
}

// The text from `start` up to (not including) the first character of `stops`, or to the end.
function takeUntil(text: string, start: number, stops: RegExp): string {
  let end = start;
  while (end < text.length && !stops.test(text[end])) end++;
  return text.slice(start, end);
}

export function extractVideoId(contents: string): string {
  const marker = "[previewyoutube=";
  const at = contents.toLowerCase().indexOf(marker);
  if (at < 0) return "";
  let start = at + marker.length;
  if (contents[start] === '"') start++;
  const reference = takeUntil(contents, start, /[;\]"\s]/);
  let id = reference;
  if (reference.includes("youtu")) {
    const v = reference.indexOf("v=");
    id = v >= 0 ? takeUntil(reference, v + 2, /[&#\s]/) : "";
    if (v < 0 || id.length > 20) {
      const path = reference.split(/[?#]/)[0];
      id = path.slice(path.lastIndexOf("/") + 1);
    }
  }
  return VIDEO_ID.test(id) ? id : "";
}

export function extractImage(contents: string, videoId: string): string {
  const token = IMAGE_TOKENS.find((t) => contents.includes(t));
  if (token) {
    const path = takeUntil(contents, contents.indexOf(token) + token.length, /[\s"'[<>]/);
    if (path) return CLAN_IMAGE_BASE + path;
  }
  const open = contents.indexOf("[img]");
  if (open >= 0) {
    const close = contents.indexOf("[/img]", open + 5);
    if (close >= 0) {
      const source = contents.slice(open + 5, close);
      if (source.length > 4 && source.startsWith("http")) return source;
    }
  }
  return videoId ? videoThumbnailUrl(videoId) : "";
}

// What the page renders of an answer, whatever its size: the launcher asks for 10 items, and a
// card shows a line or two. An oversized answer costs a cut, never a frozen page.
export const MAX_NEWS_ITEMS = 20;
export const MAX_TITLE_LENGTH = 200;
export const MAX_LABEL_LENGTH = 80;
// A longer link or picture address is dropped rather than cut: a cut address leads elsewhere.
export const MAX_URL_LENGTH = 2048;
// Only the start of an item's contents is searched for its picture and video.
export const MAX_CONTENTS_SCANNED = 65536;

function text(value: unknown, limit: number): string {
  if (typeof value !== "string") return "";
  if (value.length <= limit) return value;
  // Cut on a character, not inside a surrogate pair, and show that something was cut.
  let end = limit - 1;
  if (end > 0 && value.charCodeAt(end - 1) >= 0xd800 && value.charCodeAt(end - 1) <= 0xdbff) end--;
  return value.slice(0, end) + "\u2026";
}

function address(value: unknown): string {
  return typeof value === "string" && value.length <= MAX_URL_LENGTH ? value : "";
}

// The cards of a news body, or null when the body is not the store's format.
export function parseNewsBody(body: string): NewsItem[] | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return null;
  }
  const items = (parsed as { appnews?: { newsitems?: unknown } } | null)?.appnews?.newsitems;
  if (!Array.isArray(items)) return null;
  return items
    .filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null)
    .slice(0, MAX_NEWS_ITEMS)
    .map((item) => {
      const contents = typeof item.contents === "string" ? item.contents.slice(0, MAX_CONTENTS_SCANNED) : "";
      const videoId = extractVideoId(contents);
      return {
        gid: text(item.gid, MAX_LABEL_LENGTH),
        title: text(item.title, MAX_TITLE_LENGTH),
        url: address(item.url),
        feedlabel: text(item.feedlabel, MAX_LABEL_LENGTH),
        date: typeof item.date === "number" && Number.isFinite(item.date) ? item.date : 0,
        image: address(extractImage(contents, videoId)),
        videoId,
      };
    });
}

// "Mar 4, 2025", the way United States English writes a date.
export function formatNewsDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString("en-US", {
    month: "short",
    day: "numeric",
    year: "numeric",
  });
}

// News links come from outside; only web addresses are opened, never script or file URLs.
export function isWebUrl(url: string): boolean {
  return /^https?:\/\//i.test(url);
}
