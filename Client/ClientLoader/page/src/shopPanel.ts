// The "Web Shop" carousel: six pictures linking to the web shop.
import { Carousel } from "./carousel";
import { h, onActivate, openLink } from "./dom";
import { SHOP_ITEMS } from "./links";

export const SHOP_INTERVAL_MS = 6500;

export function createShopPanel(): Carousel {
  const carousel = new Carousel({ title: "Web Shop", className: "shop", intervalMs: SHOP_INTERVAL_MS });
  carousel.setCards(
    SHOP_ITEMS.map((item) => {
      const card = h(
        "div",
        { class: "card shop-card", role: "link", tabindex: 0, title: item.label + " in the web shop" },
        h("img", { src: item.picture, alt: "" }),
        h("span", { class: "shop-label" }, item.label),
      );
      onActivate(card, () => openLink(item.url));
      return card;
    }),
  );
  return carousel;
}
