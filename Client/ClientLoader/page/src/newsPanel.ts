// The "Latest News" carousel and its video overlay.
import { Carousel } from "./carousel";
import { h, icon, onActivate, openLink } from "./dom";
import {
  formatNewsDate,
  isWebUrl,
  parseNewsBody,
  videoEmbedUrl,
  videoWatchUrl,
  type NewsItem,
} from "./news";

export const NEWS_INTERVAL_MS = 8000;

export class NewsPanel {
  readonly carousel: Carousel;
  private overlay: HTMLElement | null = null;

  constructor() {
    this.carousel = new Carousel({
      title: "Latest News",
      className: "news",
      intervalMs: NEWS_INTERVAL_MS,
      isHeld: () => this.overlay !== null,
    });
    this.carousel.setCards([
      h(
        "div",
        { class: "card news-skeleton", "aria-busy": "true", "aria-label": "Loading news" },
        h("div", { class: "skeleton-image" }),
        h("div", { class: "skeleton-line wide" }),
        h("div", { class: "skeleton-line" }),
      ),
    ]);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && this.overlay) this.closeVideo();
    });
  }

  get element(): HTMLElement {
    return this.carousel.element;
  }

  showUnavailable(): void {
    this.carousel.setCards([h("div", { class: "card news-empty" }, "News unavailable")]);
  }

  // A news answer from the launcher: ok and the store's JSON text.
  showAnswer(ok: boolean, body: string): void {
    const items = ok ? parseNewsBody(body) : null;
    if (!items || items.length === 0) {
      this.showUnavailable();
      return;
    }
    this.carousel.setCards(items.map((item) => this.card(item)));
  }

  private card(item: NewsItem): HTMLElement {
    const media =
      item.image || item.videoId
        ? h(
            "div",
            { class: "news-media" },
            item.image && h("img", { class: "news-blur", src: item.image, alt: "", "aria-hidden": "true" }),
            item.image && h("img", { class: "news-image", src: item.image, alt: "" }),
            item.videoId && this.playButton(item),
          )
        : null;
    const meta = [item.date ? formatNewsDate(item.date) : "", item.feedlabel].filter(Boolean).join(" · ");
    const card = h(
      "article",
      {
        class: "card news-card" + (media ? "" : " text-only"),
        tabindex: 0,
        role: "link",
        title: item.title,
      },
      media,
      h("div", { class: "news-text" }, meta && h("div", { class: "news-meta" }, meta), h("h3", { class: "news-title" }, item.title)),
    );
    onActivate(card, () => {
      if (isWebUrl(item.url)) openLink(item.url);
    });
    return card;
  }

  private playButton(item: NewsItem): HTMLElement {
    const button = h(
      "button",
      { class: "play-video", type: "button", title: "Play video", "aria-label": "Play video: " + item.title },
      icon(["M8 5v14l11-7z"]),
    );
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      this.openVideo(item.videoId);
    });
    button.addEventListener("keydown", (event) => event.stopPropagation());
    return button;
  }

  private openVideo(id: string): void {
    this.closeVideo();
    const close = h("button", { class: "video-close", type: "button", title: "Close video", "aria-label": "Close video" }, "✕");
    const watch = h("button", { class: "button secondary video-watch", type: "button" }, "Watch on YouTube ↗");
    close.addEventListener("click", () => this.closeVideo());
    watch.addEventListener("click", () => {
      openLink(videoWatchUrl(id));
      this.closeVideo();
    });
    const overlay = h(
      "div",
      { class: "video-overlay", role: "dialog", "aria-modal": "true", "aria-label": "Video" },
      h(
        "div",
        { class: "video-frame" },
        h("iframe", {
          src: videoEmbedUrl(id),
          title: "Video",
          allow: "autoplay; encrypted-media; fullscreen; picture-in-picture",
          allowfullscreen: true,
          referrerpolicy: "strict-origin-when-cross-origin",
        }),
      ),
      h("div", { class: "video-actions" }, watch, close),
    );
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) this.closeVideo();
    });
    this.overlay = overlay;
    document.body.append(overlay);
    close.focus();
  }

  private closeVideo(): void {
    this.overlay?.remove();
    this.overlay = null;
  }
}
