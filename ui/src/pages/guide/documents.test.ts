// The guide documents themselves: they parse with the server-image switch off and on, hold the
// fixed chapters and sections in both languages, cite only dictionary keys, link only to sections
// that exist under the same switch, and name only pictures that exist in both languages.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import type { GuideBlock, GuideChapter, GuideInline } from "../../guide/markdown/parser";
import { viDictionary } from "../../lib/dictionary";
import { guideFor, guideImage, guideSections } from "./guide";

const PUBLIC = fileURLToPath(new URL("../../../public", import.meta.url));

/** Chapter, then its sections; "images" marks the section that only the switch shows. */
const CONTENTS: [string, string[]][] = [
  ["start", ["about", "install", "connect", "profiles", "main-window", "language-theme"]],
  ["browse", ["home", "buckets", "folders", "search", "favorites-recent"]],
  ["transfer", ["upload", "url-import", "download", "transfers", "large-files", "right-click", "tray"]],
  ["files", ["preview", "edit", "file-menu", "select", "new-rename-delete", "properties", "versions", "share", "permissions", "cross-copy"]],
  ["sync", ["folder-sync"]],
  [
    "backup",
    ["backup-overview", "backup-sources", "connections", "backup-plan", "backup-run", "backup-database", "images", "ransomware-guard", "restore", "status-321", "encrypted", "reports"],
  ],
  ["settings-chapter", ["settings"]],
  ["help", ["shortcuts", "troubleshooting", "support"]],
];

function expectedOutline(serverImages: boolean): string[] {
  return CONTENTS.flatMap(([chapter, sections], c) => [
    `${c + 1} ${chapter}`,
    ...sections
      .map((s) => (s === "images" ? (serverImages ? "backup-images" : null) : s))
      .filter((s): s is string => s !== null)
      .map((s, i) => `${c + 1}.${i + 1} ${s}`),
  ]);
}

const outline = (chapters: GuideChapter[]) => chapters.flatMap((c) => [`${c.number} ${c.id}`, ...c.sections.map((s) => `${s.number} ${s.id}`)]);

function inlines(blocks: GuideBlock[]): GuideInline[] {
  const all: GuideInline[] = [];
  const walk = (nodes: GuideInline[]) => {
    for (const n of nodes) {
      all.push(n);
      if (n.type === "strong" || n.type === "em" || n.type === "link") walk(n.children);
    }
  };
  for (const b of blocks) {
    if (b.type === "paragraph" || b.type === "heading") walk(b.content);
    if (b.type === "list") b.items.forEach((item) => all.push(...inlines(item)));
    if (b.type === "table") [b.header, ...b.rows].forEach((row) => row.forEach(walk));
    if (b.type === "callout") all.push(...inlines(b.blocks));
  }
  return all;
}

function pictures(blocks: GuideBlock[]): string[] {
  return blocks.flatMap((b) => (b.type === "image" ? [b.name] : b.type === "list" ? b.items.flatMap(pictures) : b.type === "callout" ? pictures(b.blocks) : []));
}

/** The kinds of a section's blocks, nested ones included: the two languages keep them alike. */
function shape(blocks: GuideBlock[]): string {
  return blocks
    .map((b) => {
      if (b.type === "list") return `${b.ordered ? "ol" : "ul"}(${b.items.map(shape).join(",")})`;
      if (b.type === "callout") return `${b.kind}(${shape(b.blocks)})`;
      if (b.type === "table") return `table${b.rows.length}x${b.header.length}`;
      return b.type;
    })
    .join(" ");
}

describe.each([false, true])("the guide documents with server images %s", (serverImages) => {
  const en = guideFor("en", serverImages);
  const vi = guideFor("vi", serverImages);

  it("hold the fixed chapters and sections in this order, in both languages", () => {
    expect(outline(en)).toEqual(expectedOutline(serverImages));
    expect(outline(vi)).toEqual(expectedOutline(serverImages));
    expect(guideSections(en).find((s) => s.id === "encrypted")?.number).toBe(serverImages ? "6.11" : "6.10");
  });

  it.each([
    ["en", en],
    ["vi", vi],
  ] as const)("%s cites only dictionary keys, links only to its own sections, and names pictures of both languages", (language, chapters) => {
    const ids = new Set(guideSections(chapters).map((s) => s.id));
    const faults: string[] = [];
    for (const section of guideSections(chapters)) {
      for (const n of inlines(section.blocks)) {
        if (n.type === "ui" && !(n.text in viDictionary)) faults.push(`${section.id}: label not in the dictionary: ${n.text}`);
        if (n.type === "link" && !(n.href.startsWith("#") && ids.has(n.href.slice(1)))) faults.push(`${section.id}: link to ${n.href}`);
      }
      for (const name of pictures(section.blocks)) {
        for (const l of ["en", "vi"]) if (!existsSync(`${PUBLIC}${guideImage(l, name)}`)) faults.push(`${section.id}: missing picture ${guideImage(l, name)}`);
      }
    }
    expect(faults, language).toEqual([]);
  });

  it("keeps the Vietnamese document in step: the same blocks and pictures in every section", () => {
    const viSections = guideSections(vi);
    const faults = guideSections(en).flatMap((s, i) => {
      const other = viSections[i]!;
      const out: string[] = [];
      if (shape(s.blocks) !== shape(other.blocks)) out.push(`${s.id}: blocks\n  en ${shape(s.blocks)}\n  vi ${shape(other.blocks)}`);
      if (pictures(s.blocks).join() !== pictures(other.blocks).join()) out.push(`${s.id}: pictures ${pictures(s.blocks).join()} / ${pictures(other.blocks).join()}`);
      return out;
    });
    expect(faults).toEqual([]);
  });
});

it("writes every Vietnamese section title in Vietnamese", () => {
  const en = guideSections(guideFor("en", true));
  const same = guideSections(guideFor("vi", true)).filter((s, i) => s.title === en[i]!.title && s.title !== "3-2-1");
  expect(same.map((s) => s.id)).toEqual([]);
});
