// The guide's markup: chapter and section headings with fixed ids, framed interface labels,
// keyboard keys, call-outs and lines that a build switch keeps or drops. `parseGuide` turns one
// document into chapters, sections, blocks and inline nodes; nothing of it is ever HTML.

export type GuideInline =
  | { type: "text"; text: string }
  | { type: "strong"; children: GuideInline[] }
  | { type: "em"; children: GuideInline[] }
  | { type: "code"; text: string }
  | { type: "ui"; text: string; values?: Record<string, string> }
  | { type: "keys"; keys: string[] }
  | { type: "link"; href: string; children: GuideInline[] };

export type CalloutKind = "tip" | "note" | "warning";

export type GuideBlock =
  | { type: "paragraph"; content: GuideInline[] }
  | { type: "heading"; content: GuideInline[] }
  | { type: "list"; ordered: boolean; start: number; items: GuideBlock[][] }
  | { type: "table"; header: GuideInline[][]; rows: GuideInline[][][] }
  | { type: "code"; text: string }
  | { type: "image"; caption: string; name: string }
  | { type: "callout"; kind: CalloutKind; blocks: GuideBlock[] };

export interface GuideSection {
  id: string;
  title: string;
  /** Chapter number, ".", position in the chapter from 1 (such as "6.10"). */
  number: string;
  chapterId: string;
  blocks: GuideBlock[];
}

export interface GuideChapter {
  id: string;
  title: string;
  number: number;
  sections: GuideSection[];
}

/** A document the parser refuses; the message names the first problem. */
export class GuideParseError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "GuideParseError";
  }
}

export type GuideFeatures = Record<string, boolean>;

const FEATURE_OPEN = /^\s*<!--\s*if(?:\s+|(?=!))(!?)([A-Za-z0-9_-]+)\s*-->\s*$/;
const FEATURE_END = /^\s*<!--\s*end\s*-->\s*$/;

/** Keeps the lines of the conditional stretches whose feature says so, and drops the markers. */
export function filterFeatureLines(lines: string[], features: GuideFeatures): string[] {
  const kept: string[] = [];
  let open: { keep: boolean } | null = null;
  for (const line of lines) {
    const start = FEATURE_OPEN.exec(line);
    if (start) {
      const [, bang = "", name = ""] = start;
      if (open) throw new GuideParseError(`<!-- if ${bang}${name} --> inside another <!-- if -->`);
      if (!Object.prototype.hasOwnProperty.call(features, name)) throw new GuideParseError(`Unknown feature in <!-- if ${bang}${name} -->`);
      open = { keep: bang === "!" ? !features[name] : Boolean(features[name]) };
      continue;
    }
    if (FEATURE_END.test(line)) {
      if (!open) throw new GuideParseError("<!-- end --> without <!-- if -->");
      open = null;
      continue;
    }
    if (!open || open.keep) kept.push(line);
  }
  if (open) throw new GuideParseError("<!-- if --> without <!-- end -->");
  return kept;
}

const CHAPTER = /^#\s+(.+?)\s*\{#([a-z0-9-]+)\}\s*$/;
const SECTION = /^##\s+(.+?)\s*\{#([a-z0-9-]+)\}\s*$/;
const HEADING_LIKE = /^#{1,2}\s/;

/** Parses one guide document with the given features (the guide knows "server-images"). */
export function parseGuide(text: string, features: GuideFeatures = {}): GuideChapter[] {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const filtered = filterFeatureLines(lines, features).join("\n");
  const body = filtered.replace(/<!--[\s\S]*?-->/g, "").split("\n");

  const chapters: GuideChapter[] = [];
  let open: { id: string; title: string; lines: string[] } | null = null;
  const close = () => {
    const chapter = chapters[chapters.length - 1];
    if (!open || !chapter) return;
    chapter.sections.push({
      id: open.id,
      title: open.title,
      number: `${chapter.number}.${chapter.sections.length + 1}`,
      chapterId: chapter.id,
      blocks: parseBlocks(open.lines),
    });
    open = null;
  };
  for (const line of body) {
    const chapter = CHAPTER.exec(line);
    if (chapter) {
      close();
      chapters.push({ id: chapter[2]!, title: chapter[1]!, number: chapters.length + 1, sections: [] });
      continue;
    }
    const section = SECTION.exec(line);
    if (section) {
      if (chapters.length === 0) throw new GuideParseError(`Section "${section[2]}" comes before the first chapter`);
      close();
      open = { id: section[2]!, title: section[1]!, lines: [] };
      continue;
    }
    if (HEADING_LIKE.test(line)) throw new GuideParseError(`Heading without an {#id}: ${line}`);
    if (open) (open as { lines: string[] }).lines.push(line);
    else if (line.trim() !== "") throw new GuideParseError(`Text outside a section: ${line}`);
  }
  close();
  return chapters;
}

const blank = (line: string) => line.trim() === "";
const leadingSpace = (line: string) => line.length - line.trimStart().length;
const FENCE = "```";
const PICTURE = /^!\[([^\]]*)\]\(([^)\s]+)\)\s*$/;
const LIST_ITEM = /^( *)([-*]|\d+\.)\s+(.*)$/;
const CALLOUT_MARK = /^\[!(tip|note|warning)\]\s*/i;
const DASH_CELL = /^:?-{3,}:?$/;

interface ItemLine {
  indent: number;
  ordered: boolean;
  number: number;
  text: string;
}

function listItem(line: string): ItemLine | null {
  const m = LIST_ITEM.exec(line);
  if (!m) return null;
  const marker = m[2]!;
  const ordered = marker !== "-" && marker !== "*";
  return { indent: m[1]!.length, ordered, number: ordered ? Number.parseInt(marker, 10) : 1, text: m[3]! };
}

/** Removes the smallest leading white space of the non-blank lines from every line. */
function dedent(lines: string[]): string[] {
  const widths = lines.filter((l) => !blank(l)).map(leadingSpace);
  const cut = widths.length ? Math.min(...widths) : 0;
  return lines.map((l) => (blank(l) ? "" : l.slice(cut)));
}

function startsBlock(line: string): boolean {
  const t = line.trim();
  return t.startsWith("###") || t.startsWith(FENCE) || t.startsWith("|") || t.startsWith(">") || PICTURE.test(t) || listItem(line) !== null;
}

/** Cuts a table line into cells at every "|" that no backslash escapes. */
function tableCells(line: string): string[] {
  let s = line.trim().slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "|" && s[i - 1] !== "\\") {
      cells.push(cell);
      cell = "";
    } else cell += s[i];
  }
  cells.push(cell);
  return cells.map((c) => c.trim().replace(/\\\|/g, "|"));
}

/** The blocks of a section, a list item or a call-out. */
export function parseBlocks(lines: string[]): GuideBlock[] {
  const blocks: GuideBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const raw = lines[i]!;
    const line = raw.trim();
    if (line === "") {
      i++;
      continue;
    }
    if (line.startsWith(FENCE)) {
      const code: string[] = [];
      i++;
      while (i < lines.length && !lines[i]!.trim().startsWith(FENCE)) code.push(lines[i++]!);
      i++;
      blocks.push({ type: "code", text: dedent(code).join("\n") });
      continue;
    }
    if (line.startsWith("###")) {
      blocks.push({ type: "heading", content: parseInline(line.replace(/^#+\s*/, "")) });
      i++;
      continue;
    }
    const picture = PICTURE.exec(line);
    if (picture) {
      blocks.push({ type: "image", caption: picture[1]!, name: picture[2]! });
      i++;
      continue;
    }
    if (line.startsWith(">")) {
      const inner: string[] = [];
      while (i < lines.length && lines[i]!.trim().startsWith(">")) inner.push(lines[i++]!.trim().slice(1).replace(/^\s/, ""));
      let kind: CalloutKind = "note";
      const mark = CALLOUT_MARK.exec(inner[0] ?? "");
      if (mark) {
        kind = mark[1]!.toLowerCase() as CalloutKind;
        inner[0] = inner[0]!.slice(mark[0].length);
      }
      blocks.push({ type: "callout", kind, blocks: parseBlocks(inner) });
      continue;
    }
    if (line.startsWith("|")) {
      const rows: string[][] = [];
      while (i < lines.length && lines[i]!.trim().startsWith("|")) rows.push(tableCells(lines[i++]!));
      const [header, rule, ...body] = rows;
      if (!header || !rule || !rule.every((c) => DASH_CELL.test(c))) throw new GuideParseError(`Table without a --- line: ${raw}`);
      const cells = (row: string[]) => row.map((c) => parseInline(c));
      blocks.push({ type: "table", header: cells(header), rows: body.map(cells) });
      continue;
    }
    const first = listItem(raw);
    if (first) {
      i = parseList(lines, i, first, blocks);
      continue;
    }
    const paragraph = [line];
    i++;
    while (i < lines.length && !blank(lines[i]!) && !startsBlock(lines[i]!)) paragraph.push(lines[i++]!.trim());
    blocks.push({ type: "paragraph", content: parseInline(paragraph.join(" ")) });
  }
  return blocks;
}

/** Reads the list that starts at line `i`; answers the index of the first line after it. */
function parseList(lines: string[], i: number, first: ItemLine, blocks: GuideBlock[]): number {
  const sameList = (line: string | undefined) => {
    const m = line === undefined ? null : listItem(line);
    return m !== null && m.indent === first.indent && m.ordered === first.ordered ? m : null;
  };
  const items: GuideBlock[][] = [];
  let item: ItemLine | null = first;
  while (item) {
    i++;
    const more: string[] = [];
    while (i < lines.length) {
      const line = lines[i]!;
      if (blank(line)) {
        let j = i;
        while (j < lines.length && blank(lines[j]!)) j++;
        if (j < lines.length && leadingSpace(lines[j]!) > first.indent) {
          more.push(...lines.slice(i, j));
          i = j;
          continue;
        }
        break;
      }
      if (leadingSpace(line) <= first.indent) break;
      more.push(line);
      i++;
    }
    items.push(parseBlocks([item.text, ...dedent(more)]));
    let j = i;
    while (j < lines.length && blank(lines[j]!)) j++;
    item = sameList(lines[j]);
    if (item) i = j;
  }
  blocks.push({ type: "list", ordered: first.ordered, start: first.ordered ? first.number : 1, items });
  return i;
}

/** Inline markup: strong, framed labels and keys, code, links and emphasis; the rest is text. */
export function parseInline(text: string): GuideInline[] {
  const nodes: GuideInline[] = [];
  let plain = "";
  const push = (node: GuideInline) => {
    if (plain) nodes.push({ type: "text", text: plain });
    plain = "";
    nodes.push(node);
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    if (rest.startsWith("**")) {
      const end = text.indexOf("**", i + 2);
      if (end !== -1) {
        push({ type: "strong", children: parseInline(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if (rest.startsWith("[[")) {
      const end = text.indexOf("]]", i + 2);
      if (end !== -1) {
        push(bracketNode(text.slice(i + 2, end)));
        i = end + 2;
        continue;
      }
    }
    const code = /^`([^`]*)`/.exec(rest);
    if (code) {
      push({ type: "code", text: code[1]! });
      i += code[0].length;
      continue;
    }
    const link = /^\[([^\]]*)\]\(([^)\s]+)\)/.exec(rest);
    if (link) {
      push({ type: "link", href: link[2]!, children: parseInline(link[1]!) });
      i += link[0].length;
      continue;
    }
    const em = /^\*([^*\s](?:[^*]*[^*\s])?)\*/.exec(rest);
    if (em) {
      push({ type: "em", children: parseInline(em[1]!) });
      i += em[0].length;
      continue;
    }
    plain += text[i];
    i++;
  }
  if (plain) nodes.push({ type: "text", text: plain });
  return nodes;
}

/** "[[key:Ctrl+K]]" is a keyboard shortcut; any other "[[Label|name=value]]" a framed label. */
function bracketNode(inner: string): GuideInline {
  if (inner.startsWith("key:")) {
    const rest = inner.slice(4).trim();
    const keys = rest === "+" ? ["+"] : rest.split("+").map((k) => k.trim()).filter((k) => k !== "");
    return { type: "keys", keys };
  }
  const [label = "", ...pieces] = inner.split("|");
  const values: Record<string, string> = {};
  let given = false;
  for (const piece of pieces) {
    const eq = piece.indexOf("=");
    // A piece without "=" names no value; the page has nothing to fill from it.
    if (eq === -1) continue;
    values[piece.slice(0, eq).trim()] = piece.slice(eq + 1).trim();
    given = true;
  }
  return given ? { type: "ui", text: label, values } : { type: "ui", text: label };
}
