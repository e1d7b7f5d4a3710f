// The side menu: links to the account site, the store page, the community and the game's
// system requirements. Collapsed behind a tab at first.
import { externalLink, h, icon } from "./dom";
import {
  ACCOUNT_SITE,
  COMMUNITY,
  EXPLORE,
  GAME_SITE,
  MAKER_SITE,
  REQUIREMENTS,
  SOCIAL,
  STORE_PAGE,
  SUPPORT,
} from "./links";

function linkRow(title: string, text: string, href: string, marker: Node | null, extraClass = "") {
  return externalLink(
    href,
    { class: "menu-link " + extraClass },
    marker,
    h("span", { class: "menu-link-text" }, h("strong", {}, title), h("small", {}, text)),
  );
}

export function createSidebar(): { tab: HTMLElement; panel: HTMLElement } {
  const tab = h(
    "button",
    { class: "sidebar-tab", type: "button", "aria-expanded": "false", "aria-controls": "sidebar", title: "Menu" },
    icon(["M4 6h16M4 12h16M4 18h16"], "icon stroke"),
    h("span", {}, "Menu"),
  );
  const close = h("button", { class: "icon-button", type: "button", title: "Close menu", "aria-label": "Close menu" }, "×");

  const panel = h(
    "aside",
    { class: "panel sidebar", id: "sidebar", "aria-label": "Menu", hidden: true },
    h("div", { class: "sidebar-head" }, h("h2", { class: "panel-title" }, "Menu"), close),
    h(
      "div",
      { class: "sidebar-scroll" },
      h("h3", { class: "menu-section" }, "Explore"),
      ...EXPLORE.map((item) => linkRow(item.title, item.text, ACCOUNT_SITE + item.path, null)),
      linkRow("Now on Steam", "Halvoria is available on Steam!", STORE_PAGE, null, "highlight"),
      h("h3", { class: "menu-section" }, "Community"),
      ...COMMUNITY.map((site) =>
        linkRow(
          site.title,
          site.text,
          site.url,
          site.iconPath
            ? h("img", { class: "community-icon", src: site.iconPath, alt: "" })
            : h("span", { class: "community-dot", style: "background:" + site.color }),
        ),
      ),
      h(
        "div",
        { class: "social-row" },
        ...SOCIAL.map((social) =>
          externalLink(
            social.url,
            { class: "social-button", title: social.title, "aria-label": social.title },
            icon(social.paths),
          ),
        ),
      ),
      h("h3", { class: "menu-section" }, "System Requirements"),
      h(
        "dl",
        { class: "requirements" },
        ...REQUIREMENTS.flatMap(([name, value]) => [h("dt", {}, name), h("dd", {}, value)]),
      ),
      h(
        "div",
        { class: "sidebar-foot" },
        externalLink(GAME_SITE, {}, "halvoria.com"),
        externalLink(MAKER_SITE, {}, "Tarnvik"),
        externalLink(SUPPORT, {}, "Support"),
      ),
    ),
  );

  const setOpen = (open: boolean) => {
    panel.hidden = !open;
    tab.hidden = open;
    tab.setAttribute("aria-expanded", String(open));
    (open ? close : tab).focus();
  };
  tab.addEventListener("click", () => setOpen(true));
  close.addEventListener("click", () => setOpen(false));
  return { tab, panel };
}
