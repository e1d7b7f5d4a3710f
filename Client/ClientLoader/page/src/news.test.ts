import { describe, expect, it } from "vitest";
import {
  CLAN_IMAGE_BASE,
  MAX_LABEL_LENGTH,
  MAX_NEWS_ITEMS,
  MAX_TITLE_LENGTH,
  MAX_URL_LENGTH,
  extractImage,
  extractVideoId,
  parseNewsBody,
} from "./news";

describe("video id", () => {
  it.each([
    ["bare id", "[previewyoutube=dQw4w9WgXcQ;full][/previewyoutube]", "dQw4w9WgXcQ"],
    ["quoted id", '[previewyoutube="dQw4w9WgXcQ;full"][/previewyoutube]', "dQw4w9WgXcQ"],
    ["any case", "[PreviewYouTube=dQw4w9WgXcQ;full]", "dQw4w9WgXcQ"],
    ["ends at the bracket", "[previewyoutube=abc_de-F12]", "abc_de-F12"],
    ["watch link", "[previewyoutube=https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10;full]", "dQw4w9WgXcQ"],
    ["quoted watch link", '[previewyoutube="https://www.youtube.com/watch?v=dQw4w9WgXcQ#t=3"]', "dQw4w9WgXcQ"],
    ["short link", "[previewyoutube=https://youtu.be/dQw4w9WgXcQ?si=xyz;full]", "dQw4w9WgXcQ"],
    ["embed link", "[previewyoutube=https://www.youtube.com/embed/dQw4w9WgXcQ]", "dQw4w9WgXcQ"],
    ["v= value too long: the path's last segment", "[previewyoutube=https://youtu.be/abcdef1?v=aaaaaaaaaaaaaaaaaaaaaaaa]", "abcdef1"],
    ["too short", "[previewyoutube=abc12;full]", ""],
    ["too long", "[previewyoutube=abcdefghijklmnopqrstu;full]", ""],
    ["bad characters", "[previewyoutube=abc<script>;full]", ""],
    ["script in a link", '[previewyoutube=https://youtube.com/watch?v=a"onload=x]', ""],
    ["empty", "[previewyoutube=;full]", ""],
    ["no preview", "Just text about youtube.", ""],
  ])("%s", (_, contents, id) => {
    expect(extractVideoId(contents)).toBe(id);
  });
});

describe("image", () => {
  it.each([
    ["clan image token", '<img src="{STEAM_CLAN_IMAGE}/123/abc.png"> more', "", CLAN_IMAGE_BASE + "/123/abc.png"],
    ["token ends at white space", "{STEAM_CLAN_IMAGE}/1/a.jpg next", "", CLAN_IMAGE_BASE + "/1/a.jpg"],
    ["token ends at a bracket", "[img]{STEAM_CLAN_IMAGE}/1/b.jpg[/img]", "", CLAN_IMAGE_BASE + "/1/b.jpg"],
    ["token ends at an apostrophe", "'{STEAM_CLAN_IMAGE}/1/c.jpg'", "", CLAN_IMAGE_BASE + "/1/c.jpg"],
    ["localised token when the plain one is absent", "{STEAM_CLAN_LOC_IMAGE}/9/x.png", "", CLAN_IMAGE_BASE + "/9/x.png"],
    ["plain token first", "{STEAM_CLAN_LOC_IMAGE}/9/x.png {STEAM_CLAN_IMAGE}/1/y.png", "", CLAN_IMAGE_BASE + "/1/y.png"],
    ["token beats the video", "{STEAM_CLAN_IMAGE}/1/a.jpg", "dQw4w9WgXcQ", CLAN_IMAGE_BASE + "/1/a.jpg"],
    ["[img] link", "[img]https://cdn.example/p.png[/img]", "", "https://cdn.example/p.png"],
    ["first [img] pair", "[img]https://a.example/1.png[/img][img]https://b.example/2.png[/img]", "", "https://a.example/1.png"],
    ["[img] that is no link", "[img]p.png[/img]", "", ""],
    ["[img] too short", "[img]http[/img]", "", ""],
    ["[img] without end", "[img]https://cdn.example/p.png", "", ""],
    ["video thumbnail", "text", "dQw4w9WgXcQ", "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg"],
    ["nothing", "text", "", ""],
  ])("%s", (_, contents, videoId, image) => {
    expect(extractImage(contents, videoId)).toBe(image);
  });
});

describe("news body", () => {
  it("reads the store's items, with defaults for missing fields", () => {
    const body = JSON.stringify({
      appnews: {
        appid: 1,
        newsitems: [
          {
            gid: "5001",
            title: "Patch 19.10",
            url: "https://store.example/news/1",
            feedlabel: "Community Announcements",
            date: 1733011200,
            contents: "{STEAM_CLAN_IMAGE}/1/a.jpg [previewyoutube=dQw4w9WgXcQ;full][/previewyoutube]",
          },
          { title: 7, date: "yesterday" },
          "not an item",
        ],
      },
    });
    expect(parseNewsBody(body)).toEqual([
      {
        gid: "5001",
        title: "Patch 19.10",
        url: "https://store.example/news/1",
        feedlabel: "Community Announcements",
        date: 1733011200,
        image: CLAN_IMAGE_BASE + "/1/a.jpg",
        videoId: "dQw4w9WgXcQ",
      },
      { gid: "", title: "", url: "", feedlabel: "", date: 0, image: "", videoId: "" },
    ]);
  });

  it.each([
    ["not JSON", "<html>"],
    ["no appnews", "{}"],
    ["newsitems not a list", '{"appnews":{"newsitems":{}}}'],
    ["JSON null", "null"],
  ])("is unusable when %s", (_, body) => {
    expect(parseNewsBody(body)).toBeNull();
  });

  it("keeps quotes and control characters of a title", () => {
    const title = 'He said "hi"\\ \u0001\n';
    expect(parseNewsBody(JSON.stringify({ appnews: { newsitems: [{ title }] } }))?.[0].title).toBe(title);
  });

  it("renders a bounded part of an oversized answer", () => {
    const huge = "x".repeat(4 * 1024 * 1024);
    const item = {
      gid: "1",
      title: huge,
      feedlabel: huge,
      url: "https://store.example/" + "a".repeat(MAX_URL_LENGTH),
      contents: huge + "[img]https://pictures.example/a.jpg[/img]",
    };
    const items = [item, ...Array(1000).fill({ title: "more" })];
    const cards = parseNewsBody(JSON.stringify({ appnews: { newsitems: items } }));
    expect(cards).toHaveLength(MAX_NEWS_ITEMS);
    const card = cards![0];
    expect(card.title).toHaveLength(MAX_TITLE_LENGTH);
    expect(card.title.endsWith("\u2026")).toBe(true);
    expect(card.feedlabel).toHaveLength(MAX_LABEL_LENGTH);
    expect(card.url).toBe("");
    expect(card.image).toBe("");
  });

  it("cuts a title on a whole character", () => {
    const title = "a".repeat(MAX_TITLE_LENGTH - 2) + "\u{1F600}".repeat(3);
    const cut = parseNewsBody(JSON.stringify({ appnews: { newsitems: [{ title }] } }))![0].title;
    expect(cut).toBe("a".repeat(MAX_TITLE_LENGTH - 2) + "\u2026");
  });
});
