import { describe, expect, it } from "vitest";
import {
  type ObjectListing, type Row, buildRows, collisionName, compareRows, formatSize, joinLocalPath, mergePages, newFolderKey, nextSort, pasteDestination, renameTarget,
} from "./listing";
import { pastePlan } from "./actions";

const collator = new Intl.Collator("en-US", { numeric: true, sensitivity: "base" });
const row = (name: string, over: Partial<Row> = {}): Row => ({ key: name, name, isFolder: false, size: 0, modified: "", modifiedMs: 0, storageClass: "STANDARD", ...over });
const listing = (objects: string[], prefixes: string[] = [], token: string | null = null): ObjectListing => ({
  objects: objects.map((key) => ({ key, size: key.length, last_modified: null, storage_class: null })),
  common_prefixes: prefixes,
  next_continuation_token: token,
  prefix: "",
  bucket_region: null,
});

describe("sorting", () => {
  const rows = [
    row("b.txt", { size: 5, modifiedMs: 300 }),
    row("zeta/", { isFolder: true }),
    row("a10.txt", { size: 50, modifiedMs: 100 }),
    row("a9.txt", { size: 1, modifiedMs: 0 }),
    row("alpha/", { isFolder: true }),
  ];
  it.each([
    ["name", "asc", ["alpha/", "zeta/", "a9.txt", "a10.txt", "b.txt"]],
    ["name", "desc", ["zeta/", "alpha/", "b.txt", "a10.txt", "a9.txt"]],
    ["size", "desc", ["zeta/", "alpha/", "a10.txt", "b.txt", "a9.txt"]],
    ["date", "asc", ["zeta/", "alpha/", "a9.txt", "a10.txt", "b.txt"]],
  ] as const)("by %s %s keeps folders first", (field, direction, expected) => {
    expect([...rows].sort(compareRows(field, direction, collator)).map((r) => r.key)).toEqual(expected);
  });

  it.each([
    [{ field: "name", direction: "asc" }, "name", "desc"],
    [{ field: "name", direction: "desc" }, "name", "asc"],
    [{ field: "name", direction: "asc" }, "size", "desc"],
    [{ field: "size", direction: "desc" }, "date", "desc"],
    [{ field: "date", direction: "desc" }, "class", "asc"],
  ] as const)("a click from %j on %s gives %s", (current, clicked, direction) => {
    expect(nextSort(current, clicked)).toEqual({ field: clicked, direction });
  });
});

describe("filter and pages", () => {
  it("filters loaded keys by lower-case containment, folders included", () => {
    const l = listing(["logs/App.LOG", "logs/readme.md"], ["logs/applications/", "logs/other/"]);
    expect(buildRows(l, "en-US", " app ").map((r) => r.key)).toEqual(["logs/applications/", "logs/App.LOG"]);
    expect(buildRows(l, "en-US", "").length).toBe(4);
  });

  it("merges pages: a key listed again keeps its first place with the later data; prefixes once", () => {
    const first = { ...listing(["a", "b"], ["p/"], "t1"), prefix: "x/" };
    const next = listing(["b", "c"], ["p/", "q/"], "t2");
    next.objects[0]!.size = 99;
    const merged = mergePages(first, next);
    expect(merged.objects.map((o) => [o.key, o.size])).toEqual([["a", 1], ["b", 99], ["c", 1]]);
    expect(merged.common_prefixes).toEqual(["p/", "q/"]);
    expect(merged.prefix).toBe("x/");
    expect(merged.next_continuation_token).toBe("t2");
  });

  it("builds a loaded object's row once per language, and a language switch gets its own dates", () => {
    const l: ObjectListing = { ...listing(["a.txt"]), objects: [{ key: "a.txt", size: 1, last_modified: "2026-03-04T05:06:07Z", storage_class: null }] };
    const grown = mergePages(l, listing(["b.txt"]));
    const [first] = buildRows(l, "en-US", "");
    const again = buildRows(grown, "en-US", "");
    expect(again[0]).toBe(first);
    expect(again.map((r) => r.key)).toEqual(["a.txt", "b.txt"]);
    const vietnamese = buildRows(grown, "vi-VN", "")[0]!;
    expect(vietnamese.modified).toBe(new Intl.DateTimeFormat("vi-VN", { dateStyle: "short", timeStyle: "medium" }).format(Date.parse("2026-03-04T05:06:07Z")));
    expect(vietnamese.modified).not.toBe(first!.modified);
  });

  it("names rows by their last segment and keeps a folder's slash in its key", () => {
    const rows = buildRows(listing(["docs/readme"], ["docs/img/"]), "en-US", "");
    expect(rows.map((r) => [r.key, r.name, r.isFolder])).toEqual([["docs/img/", "img", true], ["docs/readme", "readme", false]]);
  });
});

describe("paste names", () => {
  const view = { bucket: "b", region: "r", prefix: "dir/" };
  it.each([
    ["report.pdf", false, "report-1700.pdf"],
    ["README", false, "README-1700"],
    [".bashrc", false, ".bashrc-1700"],
    ["archive.tar.gz", false, "archive.tar-1700.gz"],
    ["photos", true, "photos-1700/"],
  ])("%s collides as %s", (name, folder, expected) => {
    expect(collisionName(name, folder, 1700)).toBe(expected);
  });

  it.each([
    ["copy onto itself gets a new name", { bucket: "b", region: "r", key: "dir/a.txt", isFolder: false }, "copy", "dir/a-1700.txt"],
    ["a folder copied onto itself too", { bucket: "b", region: "r", key: "dir/sub/", isFolder: true }, "copy", "dir/sub-1700/"],
    ["cut into its own folder does nothing", { bucket: "b", region: "r", key: "dir/a.txt", isFolder: false }, "move", null],
    ["from another folder keeps the name", { bucket: "b", region: "r", key: "other/a.txt", isFolder: false }, "move", "dir/a.txt"],
    ["from another bucket keeps the name", { bucket: "c", region: "r", key: "dir/a.txt", isFolder: false }, "copy", "dir/a.txt"],
  ] as const)("%s", (_, item, mode, expected) => {
    expect(pasteDestination(item, view, mode, 1700)).toBe(expected);
  });

  it.each([
    [[], "p1", "copy", "empty"],
    [[{ profileId: "p1" }], "p1", "move", "paste"],
    [[{ profileId: "p2" }, { profileId: "p2" }], "p1", "copy", "crossProfile"],
    [[{ profileId: "p2" }], "p1", "move", "foreign"],
    [[{ profileId: "p2" }, { profileId: "p3" }], "p1", "copy", "foreign"],
    [[{ profileId: "" }], "p1", "copy", "foreign"],
    [[{ profileId: "p1" }], null, "copy", "foreign"],
  ] as const)("clipboard %j with active %s in %s mode: %s", (items, active, mode, plan) => {
    const full = items.map((i) => ({ ...i, bucket: "b", region: "r", key: "k", isFolder: false }));
    expect(pastePlan(full, mode, active)).toBe(plan);
  });
});

describe("names, paths and sizes", () => {
  it.each([
    ["dir/a.txt", "b.txt", "dir/b.txt"],
    ["dir/a.txt", " a.txt ", null],
    ["dir/sub/", "new", "dir/new/"],
    ["top.txt", "next.txt", "next.txt"],
  ])("rename %s to %j gives %s", (key, name, expected) => {
    expect(renameTarget(key, name)).toBe(expected);
  });

  it("trims a new folder's name of spaces and outer slashes", () => {
    expect(newFolderKey("dir/", "  /reports/ ")).toBe("dir/reports/");
  });

  it.each([
    ["/home/me/", "/a.txt", "/home/me/a.txt"],
    ["C:\\Users\\me\\", "a.txt", "C:\\Users\\me\\a.txt"],
    ["C:\\mixed/dir", "a.txt", "C:\\mixed/dir/a.txt"],
  ])("joins %s and %s", (folder, name, expected) => {
    expect(joinLocalPath(folder, name)).toBe(expected);
  });

  it.each([
    [0, "0 B"], [1023, "1023.0 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [3 * 1_048_576, "3.0 MB"], [5 * 1024 ** 4, "5.0 TB"],
  ])("formats %d bytes as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
