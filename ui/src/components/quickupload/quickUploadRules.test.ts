import { expect, it } from "vitest";
import { translate, type TFunction } from "../../lib/i18n";
import { addFolder, baseName, countsText, destinationLabel, folderTrail, queuedText } from "./quickUploadRules";

const t: TFunction = (k, v) => translate("en", k, v);

it.each([
  ["a/../b", null],
  ["./x", null],
  ["/", null],
  ["   ", null],
  ["a//b", null],
  ["  reports/2024/  ", "base/reports/2024/"],
  ["/new/", "base/new/"],
])("adding the folder %j below base/", (typed, result) => expect(addFolder("base/", typed)).toBe(result));

it.each([
  [2, 1, "2 files and 1 folder"],
  [1, 0, "1 file"],
  [0, 3, "3 folders"],
  [0, 0, ""],
])("counts %d files, %d folders", (files, folders, text) => expect(countsText(t, files, folders)).toBe(text));

it("labels, names and trails", () => {
  expect(destinationLabel("Work", "docs", "a/b/")).toBe("Work › docs › a › b");
  expect(destinationLabel("Work", "docs", "")).toBe("Work › docs");
  expect(baseName("C:\\Users\\me\\file.txt")).toBe("file.txt");
  expect(baseName("/home/me/folder/")).toBe("folder");
  expect(baseName("///")).toBe("///");
  expect(folderTrail("a/b/")).toEqual([{ label: "a", prefix: "a/" }, { label: "b", prefix: "a/b/" }]);
  expect([queuedText(t, 1), queuedText(t, 4)]).toEqual(["1 file queued", "4 files queued"]);
});
