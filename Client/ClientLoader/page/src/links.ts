// Every address the page links to. The launcher opens only addresses on its allow-list.

export const ACCOUNT_SITE = "https://account.tarnvik.com";
export const GAME_SITE = "https://www.halvoria.com";
export const MAKER_SITE = "https://www.tarnvik.com";
export const SUPPORT = ACCOUNT_SITE + "/support";
export const STORE_PAGE = "https://store.steampowered.com/search/?term=Halvoria";
export const WEB_SHOP = ACCOUNT_SITE + "/shop";
export const DEPOSIT = ACCOUNT_SITE + "/account/deposit";

export const EXPLORE = [
  { title: "News & Updates", text: "Latest patches and game updates.", path: "/news" },
  { title: "Web Shop", text: "Starter packs, armor, keys and more.", path: "/shop" },
  { title: "Support", text: "Find answers or contact support.", path: "/support" },
  { title: "My Account", text: "Account settings and profile.", path: "/login" },
  { title: "Deposit Funds", text: "Fund your account with real currency.", path: "/account/deposit" },
  { title: "Security", text: "Two-factor auth and security.", path: "/account/security/twofactor" },
];

export const COMMUNITY = [
  { title: "Discord", text: "Chat with players and the team.", url: "https://discord.gg/halvoria", color: "#5865F2" },
  { title: "Halvoria Wiki", text: "Guides, quests and lore by players.", url: "https://halvoriawiki.org", iconPath: "/communityIcons/communityA.ico" },
  { title: "Halvoria Codex", text: "Items, monsters and drop tables.", url: "https://halvoriacodex.net", iconPath: "/communityIcons/communityB.ico" },
  { title: "Halvoria Atlas", text: "Interactive maps of every region.", url: "https://halvoriaatlas.net", color: "#75B797" },
  { title: "r/Halvoria", text: "Discussion, screenshots and news.", url: "https://www.reddit.com/r/Halvoria", color: "#FF4500" },
];

// Simple glyphs drawn for these buttons, in a 24 x 24 box.
export const SOCIAL = [
  { title: "YouTube", url: "https://www.youtube.com/@Halvoria", paths: ["M3 7.5C3 6 4 5 5.5 5h13C20 5 21 6 21 7.5v9c0 1.5-1 2.5-2.5 2.5h-13C4 19 3 18 3 16.5zM10 9v6l5-3z"] },
  { title: "Twitch", url: "https://www.twitch.tv/halvoria", paths: ["M5 3l-2 4v12h5v3h3l3-3h4l4-4V3zm15 10l-3 3h-4l-3 3v-3H6V5h14zM11 8h2v5h-2zm5 0h2v5h-2z"] },
  { title: "Facebook", url: "https://www.facebook.com/halvoria", paths: ["M14 8h3V4h-3c-2.8 0-4 1.8-4 4.5V11H7v4h3v7h4v-7h3l.5-4H14V9c0-.6.4-1 1-1z"] },
  { title: "Reddit", url: "https://www.reddit.com/r/Halvoria", paths: ["M12 7c4.4 0 8 2.6 8 6s-3.6 6-8 6-8-2.6-8-6 3.6-6 8-6zm-3 4.2a1.3 1.3 0 100 2.6 1.3 1.3 0 000-2.6zm6 0a1.3 1.3 0 100 2.6 1.3 1.3 0 000-2.6zM17.5 2.5a1.6 1.6 0 110 3.2 1.6 1.6 0 010-3.2z"] },
  { title: "SoundCloud", url: "https://soundcloud.com/halvoria", paths: ["M9 17V9.6C10 8.6 11.5 8 13 8c2.8 0 5 2 5.3 4.6h.7a2.2 2.2 0 010 4.4zM7 17h1v-7H7zM5 17h1v-5H5zM3 17h1v-3H3z"] },
];

export const SHOP_ITEMS = [
  { label: "Starter Pack", picture: "/shopitems/ShopItem1.jpeg", url: WEB_SHOP },
  { label: "Armor Sets", picture: "/shopitems/ShopItem2.jpeg", url: WEB_SHOP },
  { label: "Dungeon Keys", picture: "/shopitems/ShopItem3.png", url: WEB_SHOP },
  { label: "Mounts", picture: "/shopitems/ShopItem4.jpeg", url: WEB_SHOP },
  { label: "Cosmetics", picture: "/shopitems/ShopItem5.png", url: WEB_SHOP },
  { label: "Gold Deposit", picture: "/shopitems/ShopItem6.jpeg", url: DEPOSIT },
];

export const REQUIREMENTS: [string, string][] = [
  ["OS", "Windows 10 (64-bit)"],
  ["CPU", "Intel Core i3 or equivalent"],
  ["RAM", "8 GB"],
  ["GPU", "GTX 1660 / RX 5600 XT"],
  ["DirectX", "12 (SM 6.6, resource binding tier 3)"],
  ["Storage", "35 GB available"],
  ["Internet", "Broadband required"],
];
