import { describe, expect, it } from "vitest";
import { translate } from "../../lib/i18n";
import { parseGuide } from "./parser";
import { foldForSearch, searchGuide, sectionText } from "./search";

const vi = parseGuide(`# Làm việc với file {#files}
## Lịch sử phiên bản {#versions}
Mỗi lần ghi đè, bucket có bật versioning giữ lại bản cũ. Bấm [[Refresh]] để tải lại danh sách.
## Đồng bộ thư mục {#folder-sync}
Chọn thư mục trên máy và một bucket đích, rồi xem trước thay đổi.
`);
const tVi = (key: string, values?: Record<string, string>) => translate("vi", key, values);

const en = parseGuide(`# Browse {#browse}
## Home {#home}
The start page lists every bucket you can reach.
## Buckets {#buckets}
Create a bucket, delete a bucket or open its policy.
## Folders {#folders}
A long passage about folders: ${"words ".repeat(20)}and then the word bucket appears here, followed by ${"more ".repeat(30)}text.
## Tables {#tables}
| Key | Does |
|---|---|
| [[key:Ctrl+K]] | Focus the search |

- first item
- second \`code\` item
`);
const tEn = (key: string, values?: Record<string, string>) => translate("en", key, values);
const ids = (r: { section: { id: string } }[]) => r.map((x) => x.section.id);

describe("foldForSearch", () => {
  it.each([
    ["Đồng bộ", "dong bo"],
    ["LỊCH SỬ", "lich su"],
    ["Tiếng Việt", "tieng viet"],
    ["Café", "cafe"],
  ])("%s folds to %s", (text, folded) => {
    expect(foldForSearch(text)).toBe(folded);
  });
});

describe("searchGuide", () => {
  it.each(["LỊCH SỬ", "lich su", "  Lịch   sử  "])("finds the Vietnamese title by %j", (query) => {
    expect(ids(searchGuide(vi, query, tVi))).toEqual(["versions"]);
  });

  it("finds no section for a query of white space", () => {
    expect(searchGuide(vi, " \t ", tVi)).toEqual([]);
  });

  it("finds a framed label by its Vietnamese name, not its English key", () => {
    expect(ids(searchGuide(vi, "lam moi", tVi))).toEqual(["versions"]);
    expect(searchGuide(vi, "refresh", tVi)).toEqual([]);
  });

  it("needs every word, in the title, the text or one in each", () => {
    expect(ids(searchGuide(vi, "dong bo thu muc", tVi))).toEqual(["folder-sync"]);
    expect(ids(searchGuide(vi, "dong bucket", tVi))).toEqual(["folder-sync"]);
    expect(ids(searchGuide(vi, "bucket", tVi))).toEqual(["versions", "folder-sync"]);
    expect(searchGuide(vi, "dong versioning", tVi)).toEqual([]);
  });

  it("lists a title match first and keeps document order among equals", () => {
    expect(ids(searchGuide(en, "bucket", tEn))).toEqual(["buckets", "home", "folders"]);
    // A word also matches inside a longer word.
    expect(ids(searchGuide(en, "fold", tEn))).toEqual(["folders"]);
  });

  it("quotes around the first word, with ellipses where the text goes on", () => {
    const [folders] = searchGuide(en, "appears", tEn).map((r) => r.snippet);
    const text = sectionText(en[0]!.sections[2]!, tEn);
    const at = text.indexOf("appears");
    expect(folders).toBe(`…${text.slice(at - 40, at + 90).trim()}…`);
    expect(folders!.length).toBeLessThanOrEqual(132);
  });

  it("quotes from the start when the word is only in the title", () => {
    const [home] = searchGuide(en, "home", tEn);
    expect(home!.snippet).toBe("The start page lists every bucket you can reach.");
    const [versions] = searchGuide(vi, "phien ban", tVi);
    expect(versions!.snippet).toBe("Mỗi lần ghi đè, bucket có bật versioning giữ lại bản cũ. Bấm Làm mới để tải lại danh sách.");
  });

  it("reads tables, keys, lists and code as text", () => {
    expect(sectionText(en[0]!.sections[3]!, tEn)).toBe("Key Does Ctrl+K Focus the search first item second code item");
    expect(ids(searchGuide(en, "ctrl+k second", tEn))).toEqual(["tables"]);
  });

  it("answers at most 30 sections unless told another limit", () => {
    const many = parseGuide(`# C {#c}\n${Array.from({ length: 45 }, (_, i) => `## S${i} {#s${i}}\nbackup text ${i}`).join("\n")}`);
    expect(searchGuide(many, "backup", tEn)).toHaveLength(30);
    expect(ids(searchGuide(many, "backup", tEn, 3))).toEqual(["s0", "s1", "s2"]);
  });

  it("gives each result its chapter", () => {
    const [r] = searchGuide(en, "policy", tEn);
    expect([r!.chapter.id, r!.section.number]).toEqual(["browse", "1.2"]);
  });
});
