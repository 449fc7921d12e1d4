import { describe, expect, it } from "vitest";
import { type TFunction, translate } from "../../../lib/i18n";
import { rowProblems } from "../import/UrlImportDialog";
import { folderName, planInitial } from "../import/SaveAsPlanButton";
import { DEFAULT_URL_LIMIT } from "../import/urlImports";
import { publicUrlProblem } from "./PublicUrlsDialog";
import { makesPublic } from "./PermissionsDialog";
import {
  type ObjectVersion, type VersionPage, customSeconds, cursorRepeats, durationText, folderTarget, formatSize, lifetimeProblem, restorable,
  versionState, versioningWarning,
} from "./rules";

const en: TFunction = (k, v) => translate("en", k, v);

describe("presigned link lifetimes", () => {
  it.each([
    [1, "1 second"], [59, "59 seconds"], [60, "1 minute"], [89, "1 minute"], [90, "2 minutes"], [3_599, "60 minutes"],
    [3_600, "1 hour"], [5_400, "2 hours"], [86_399, "24 hours"], [86_400, "1 day"], [604_800, "7 days"],
  ])("%i s reads %s", (seconds, text) => expect(durationText(en, seconds)).toBe(text));

  it.each<[string, string, number, string]>([
    ["7 days", "7", 86_400, ""],
    ["7 days and 1 second", "604801", 1, "Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types"],
    ["zero", "0", 60, "Expiry time must be greater than 0"],
    ["a negative value", "-5", 60, "Expiry time must be greater than 0"],
    ["a fraction counts as 0", "1.5", 3_600, "Expiry time must be greater than 0"],
    ["text counts as 0", "abc", 1, "Expiry time must be greater than 0"],
  ])("%s", (_n, value, unit, message) => expect(lifetimeProblem(en, customSeconds(value, unit))).toBe(message));
});

describe("version history", () => {
  const v = (id: string, over: Partial<ObjectVersion> = {}): ObjectVersion => ({ version_id: id, is_latest: false, is_delete_marker: false, size: 1, modified: null, ...over });
  const page = (next: VersionPage["next"]): VersionPage => ({ versioning: "Enabled", versions: [], next });

  it("detects a cursor that repeats any loaded page's, not a new one", () => {
    const pages = [page({ key_marker: "k", version_id_marker: "1" }), page({ key_marker: "k", version_id_marker: "2" })];
    expect(cursorRepeats(pages, { key_marker: "k", version_id_marker: "1" })).toBe(true);
    expect(cursorRepeats(pages, { key_marker: "k", version_id_marker: "3" })).toBe(false);
    expect(cursorRepeats(pages, null)).toBe(false);
  });

  it.each<[string, ObjectVersion, string, boolean]>([
    ["an older version", v("1"), "Older version", true],
    ["the current version", v("2", { is_latest: true }), "Current", false],
    ["the current delete marker", v("3", { is_latest: true, is_delete_marker: true, size: null }), "Current deletion", false],
    ["an older delete marker", v("4", { is_delete_marker: true }), "Delete marker", false],
  ])("%s", (_n, version, state, canRestore) => {
    expect(versionState(version)).toBe(state);
    expect(restorable(version, v("2", { is_latest: true }), "Enabled")).toBe(canRestore);
  });

  it("restores nothing unless versioning is on and a current version exists", () => {
    expect(restorable(v("1"), v("2", { is_latest: true }), "Suspended")).toBe(false);
    expect(restorable(v("1"), undefined, "Enabled")).toBe(false);
    expect(versioningWarning(en, "Enabled")).toBeNull();
    expect(versioningWarning(en, "Odd")).toMatch(/^Bucket versioning is odd\. /);
  });
});

describe("object targets and sizes", () => {
  it.each([["docs", "docs/"], ["docs/", "docs/"], ["", ""]])("folder %s targets %s", (key, target) => expect(folderTarget(key)).toBe(target));
  it.each([[0, "0 B"], [512, "512.0 B"], [1_536, "1.5 KB"], [5 * 2 ** 30, "5.0 GB"]])("%i bytes", (n, text) => expect(formatSize(n)).toBe(text));
  it("asks again only for the choices that let anyone read", () => {
    expect(["private", "public-read", "public-read-write", "authenticated-read"].map(makesPublic)).toEqual([false, true, true, false]);
  });
});

describe("public link edits", () => {
  it.each([
    ["https://cdn.example/b/a.txt", ""],
    ["https://cdn.example/b/a.txt?a=1", "Use a public URL without query parameters. Generate signed links separately."],
    ["https://cdn.example/b/a.txt?", "Use a public URL without query parameters. Generate signed links separately."],
    ["cdn.example/a.txt", "Enter a valid absolute HTTP or HTTPS URL."],
  ])("%s", (url, message) => expect(publicUrlProblem(url)).toBe(message));
});

describe("import rows", () => {
  const row = (id: number, path: string, headerText = "{}") => ({
    id, headerText, expanded: false,
    entry: { url: `https://h.example/${id}`, path, headers: {}, replace: false, sha256: null, max_bytes: DEFAULT_URL_LIMIT, max_attempts: 3 },
  });
  it("marks both rows of a shared path, a bad header text and a full key beyond 1,024 bytes", () => {
    const long = "a".repeat(1_000);
    expect(rowProblems([row(1, "x"), row(2, "x"), row(3, "y", "[1]"), row(4, long), row(5, "ok")], "p/".repeat(13), en)).toEqual([
      "Duplicate destination path. Rename or remove this entry.",
      "Duplicate destination path. Rename or remove this entry.",
      "Headers must be a valid JSON object.",
      "Full destination key exceeds 1,024 bytes.",
      "",
    ]);
  });
  it("checks the parsed header text, not the entry's original headers", () => {
    expect(rowProblems([row(1, "x", '{"Cookie":"a"}')], "", en)).toEqual(["A source header is reserved by the downloader."]);
  });
});

describe("a folder sync saved as a plan", () => {
  it.each([["/home/u/Photos", "Photos"], ["C:\\Users\\u\\Docs\\", "Docs"], ["/", "Folder"]])("%s is named %s", (path, name) => expect(folderName(path)).toBe(name));
  it("fills the source, one storage target and the patterns", () => {
    const plan = planInitial({ folder: "/data/site", profileId: "p1", bucket: "b", prefix: "web/", include: ["*.html"], exclude: [], skipExisting: true });
    expect(plan).toEqual({
      name: "site backup",
      source: { kind: "local", path: "/data/site" },
      targets: [{ destination: { kind: "storage", profile_id: "p1", bucket: "b", prefix: "web/" }, skip_existing: true }],
      include: ["*.html"],
      exclude: [],
    });
  });
});
