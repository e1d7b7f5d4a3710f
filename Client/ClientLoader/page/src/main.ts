// The launcher page: shows the launcher's latest view and turns the player's clicks into the
// launcher's request texts. It holds no launcher logic of its own.
import "./fonts.css";
import "./style.css";
import { watchActivity } from "./activity";
import { hasLauncher, listen, send } from "./bridge";
import { h, icon } from "./dom";
import { isNewsMessage, isOptionsMessage, isViewMessage, type ViewMessage } from "./messages";
import { NewsPanel } from "./newsPanel";
import { OptionsDialog } from "./optionsDialog";
import { percentText, progressFor, rateText, versionLine } from "./progress";
import { SAMPLE_OPTIONS, sampleView } from "./samples";
import { createShopPanel } from "./shopPanel";
import { createSidebar } from "./sidebar";

const REPAIR_TOOLTIP =
  "Check for missing or damaged game files and download replacements. Use this if game data fails to load.";

watchActivity();
const launcher = hasLauncher();
const options = new OptionsDialog(send, launcher ? null : SAMPLE_OPTIONS);
const news = new NewsPanel();
const shop = createShopPanel();
const sidebar = createSidebar();

const gear = h(
  "button",
  { class: "icon-button gear", type: "button", title: "Options", "aria-label": "Options" },
  icon([
    "M19.4 13a7.6 7.6 0 000-2l2-1.6-2-3.4-2.4 1a7.4 7.4 0 00-1.7-1L15 3.5h-4l-.4 2.5a7.4 7.4 0 00-1.7 1l-2.4-1-2 3.4L6.6 11a7.6 7.6 0 000 2l-2 1.6 2 3.4 2.4-1a7.4 7.4 0 001.7 1l.4 2.5h4l.4-2.5a7.4 7.4 0 001.7-1l2.4 1 2-3.4zM12 15.5a3.5 3.5 0 110-7 3.5 3.5 0 010 7z",
  ]),
);
gear.addEventListener("click", () => options.open());

const banner = h("div", { class: "banner", role: "status", hidden: true }, "Maintenance in progress");
const headline = h("p", { class: "headline", "aria-live": "polite", "data-phase": "" });
const errorText = h("p", { class: "error", role: "alert", hidden: true });
const barFill = h("div", { class: "bar-fill" });
const bar = h("div", { class: "bar", role: "progressbar", "aria-label": "Progress" }, barFill);
const version = h("span", { class: "version" });
const percent = h("span", { class: "percent" });
const rate = h("span", { class: "rate" });

const repair = h("button", { class: "button secondary", type: "button", title: REPAIR_TOOLTIP }, "Verify / repair");
const primaryLabel = h("span", {});
const playIcon = icon(["M8 5v14l11-7z"]);
const primary = h("button", { class: "button primary play", type: "button" }, playIcon, primaryLabel);
let current: ViewMessage | null = null;
repair.addEventListener("click", () => send("repair"));
primary.addEventListener("click", () => {
  if (current?.canRetryPatch) send("retryPatch");
  else if (current?.canPlay) send("play");
});

const app = h(
  "div",
  { class: "app", hidden: true },
  h(
    "header",
    { class: "top" },
    h("div", { class: "brand" }, h("h1", {}, "Halvoria"), h("span", { class: "edition" }, "Early Access")),
    gear,
  ),
  banner,
  h(
    "main",
    { class: "middle" },
    sidebar.tab,
    sidebar.panel,
    h("div", { class: "feeds" }, news.element, shop.element),
  ),
  h(
    "footer",
    { class: "bottom" },
    h(
      "div",
      { class: "panel footer-panel" },
      h(
        "div",
        { class: "progress" },
        headline,
        errorText,
        bar,
        h("div", { class: "progress-foot" }, version, h("span", { class: "progress-figures" }, rate, percent)),
      ),
      h("div", { class: "actions" }, repair, primary),
    ),
    h(
      "div",
      { class: "legal" },
      h("p", {}, "Halvoria runs on the Tarnvik Engine. © 2026 Tarnvik. All rights reserved."),
      h("p", {}, "The Tarnvik Engine includes third-party components under their own licences."),
    ),
  ),
);
document.body.append(app);

function showView(view: ViewMessage): void {
  current = view;
  app.hidden = false;
  banner.hidden = !view.maintenance;
  const progress = progressFor(view);
  headline.textContent = progress.headline;
  headline.dataset.phase = view.phase;
  errorText.textContent = view.error;
  errorText.hidden = view.error === "";

  const shown = progress.bar;
  bar.hidden = shown.kind === "none";
  bar.classList.toggle("busy", shown.kind === "busy");
  if (shown.kind === "percent") {
    barFill.style.width = shown.percent + "%";
    bar.setAttribute("aria-valuenow", String(shown.percent));
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    percent.textContent = percentText(shown.percent);
  } else {
    barFill.style.width = "";
    bar.removeAttribute("aria-valuenow");
    percent.textContent = "";
  }
  rate.textContent = rateText(view);
  version.textContent = versionLine(view);

  repair.disabled = !view.canRepair;
  primaryLabel.textContent = view.canRetryPatch ? "Retry" : "Play";
  playIcon.style.display = view.canRetryPatch ? "none" : "";
  primary.disabled = !(view.canPlay || view.canRetryPatch);
}

if (launcher) {
  listen((data) => {
    if (isViewMessage(data)) showView(data);
    else if (isOptionsMessage(data)) options.show(data);
    else if (isNewsMessage(data)) news.showAnswer(data.ok, data.body);
  });
  send("ready");
  send("news");
} else {
  const sample = sampleView(location.search);
  if (sample) showView(sample);
  news.showUnavailable();
}
