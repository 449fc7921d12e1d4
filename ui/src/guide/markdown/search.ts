// The guide's search: every typed word must occur in a section's title or text, compared without
// letter case or Vietnamese accents; titles that hold more of the words come first.
import type { GuideBlock, GuideChapter, GuideInline, GuideSection } from "./parser";

export interface GuideSearchResult {
  section: GuideSection;
  chapter: GuideChapter;
  snippet: string;
}

/** The label text as the page shows it: an English key and its values, translated. */
export type GuideTranslate = (key: string, values?: Record<string, string>) => string;

export const GUIDE_SEARCH_LIMIT = 30;
const BEFORE = 40;
const AFTER = 90;

/** Lower case, accents removed, "đ" as "d": "Đồng bộ" and "dong bo" fold alike. */
export function foldForSearch(text: string): string {
  return text.toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "").replace(/đ/g, "d");
}

export function inlineText(nodes: GuideInline[], translate: GuideTranslate): string {
  return nodes
    .map((n) => {
      switch (n.type) {
        case "text":
        case "code":
          return n.text;
        case "ui":
          return translate(n.text, n.values);
        case "keys":
          return n.keys.join("+");
        case "strong":
        case "em":
        case "link":
          return inlineText(n.children, translate);
      }
    })
    .join("");
}

export function blocksText(blocks: GuideBlock[], translate: GuideTranslate): string {
  const cells = (row: GuideInline[][]) => row.map((c) => inlineText(c, translate)).join(" ");
  return blocks
    .map((b) => {
      switch (b.type) {
        case "paragraph":
        case "heading":
          return inlineText(b.content, translate);
        case "list":
          return b.items.map((item) => blocksText(item, translate)).join("\n");
        case "table":
          return [b.header, ...b.rows].map(cells).join("\n");
        case "code":
          return b.text;
        case "image":
          return b.caption;
        case "callout":
          return blocksText(b.blocks, translate);
      }
    })
    .join("\n");
}

/** A section's text as one line, as the excerpts quote it. */
export function sectionText(section: GuideSection, translate: GuideTranslate): string {
  return blocksText(section.blocks, translate).replace(/\s+/g, " ").normalize("NFC");
}

/** Sections holding every word of `query`, best first, at most `limit`. */
export function searchGuide(chapters: GuideChapter[], query: string, translate: GuideTranslate, limit = GUIDE_SEARCH_LIMIT): GuideSearchResult[] {
  const words = foldForSearch(query).split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return [];
  const found: { result: GuideSearchResult; score: number }[] = [];
  for (const chapter of chapters) {
    for (const section of chapter.sections) {
      const title = foldForSearch(section.title);
      const display = sectionText(section, translate);
      const text = foldForSearch(display);
      if (!words.every((w) => title.includes(w) || text.includes(w))) continue;
      const at = Math.max(0, text.indexOf(words[0]!));
      const from = Math.max(0, at - BEFORE);
      const to = at + AFTER;
      const snippet = `${from > 0 ? "…" : ""}${display.slice(from, to).trim()}${to < display.length ? "…" : ""}`;
      found.push({ result: { section, chapter, snippet }, score: words.filter((w) => title.includes(w)).length });
    }
  }
  // Array.prototype.sort is stable: equal scores keep document order.
  return found
    .sort((a, b) => b.score - a.score)
    .slice(0, limit)
    .map((f) => f.result);
}
