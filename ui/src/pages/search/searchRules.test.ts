import { describe, expect, it } from "vitest";
import { translate } from "../../lib/i18n";
import type { HistoryItem } from "../../lib/stores";
import { entryRoute, entryTarget, highlightParts, recentAge, searchAcross, type BucketSearchState } from "./searchRules";

const item = (over: Partial<HistoryItem>): HistoryItem => ({ key: "", name: "n", bucket: "docs", region: "", profileId: "p", isFolder: false, ...over });

describe("opening a recent or favourite entry", () => {
  it.each([
    [{ key: "docs/2024/report.pdf", name: "report.pdf" }, false, "/bucket?name=docs&region=eu-west-1&prefix=docs%2F2024%2F", "docs", "bucket"],
    [{ key: "report.pdf" }, false, "/bucket?name=docs&region=eu-west-1", "docs", "bucket"],
    [{ key: "a/b/", name: "b", isFolder: true }, false, "/bucket?name=docs&region=eu-west-1&prefix=a%2Fb%2F", "b", "folder"],
    [{ key: "", name: "docs", isFolder: true }, true, "/bucket?name=docs&region=eu-west-1", "docs", "bucket"],
    [{ key: "", name: "docs", isFolder: true }, false, "/bucket?name=docs&region=eu-west-1", "docs", "folder"],
    [{ key: "x.txt", region: "ap-south-1" }, false, "/bucket?name=docs&region=ap-south-1", "docs", "bucket"],
  ] as [Partial<HistoryItem>, boolean, string, string, string][])("%j", (over, favourites, route, title, icon) => {
    const it0 = item(over);
    const target = entryTarget(it0, favourites);
    expect(entryRoute(it0.bucket, it0.region, target.prefix, { docs: "eu-west-1" }, "us-east-1")).toBe(route);
    expect([target.title, target.icon]).toEqual([title, icon]);
  });
  it("falls back to the profile's region and leaves the region out when none is known", () => {
    expect(entryRoute("b", undefined, undefined, {}, "us-west-2")).toBe("/bucket?name=b&region=us-west-2");
    expect(entryRoute("b", "", "x/", {}, null)).toBe("/bucket?name=b&prefix=x%2F");
  });
});

it.each([
  [59_000, "Just now"],
  // An item opened after the page took its time (the time does not tick) is not in the future.
  [-5_000, "Just now"],
  [61 * 60_000, "1 hour ago"],
  [5 * 60_000, "5 min ago"],
  [3 * 3_600_000, "3 hours ago"],
  [2 * 86_400_000, "DATE"],
])("recent age %d ms", (age, text) => {
  const now = 10 * 86_400_000;
  expect(recentAge((k, v) => translate("en", k, v), now - age, now, () => "DATE")).toBe(text);
});

it.each([
  ["Report.PDF", "pdf", { before: "Report.", match: "PDF", after: "" }],
  ["abcabc", "BC", { before: "a", match: "bc", after: "abc" }],
  ["abc", "", null],
  ["abc", "x", null],
])("highlight %s / %s", (text, q, parts) => expect(highlightParts(text, q)).toEqual(parts));

describe("search across buckets", () => {
  function harness(names: string[]) {
    const calls: { bucket: string; resolve: (v: { objects: string[]; is_truncated: boolean }) => void; reject: (e: unknown) => void }[] = [];
    const states: Record<string, BucketSearchState> = {};
    const results: string[] = [];
    const cancel = searchAcross<string>(
      names.map((name) => ({ name, region: "r" })),
      (b) => new Promise((resolve, reject) => calls.push({ bucket: b.name, resolve, reject })),
      (name, s) => (states[name] = s),
      (b, objects) => results.push(...objects.map((o) => `${b.name}/${o}`)),
      (e) => String(e),
    );
    return { calls, states, results, cancel };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it("runs three at a time and starts the next when one answers", async () => {
    const h = harness(["a", "b", "c", "d", "e", "f", "g"]);
    expect(h.calls.map((c) => c.bucket)).toEqual(["a", "b", "c"]);
    expect(h.states.d).toEqual({ state: "waiting" });
    h.calls[1]!.resolve({ objects: ["x"], is_truncated: true });
    await tick();
    expect(h.calls.map((c) => c.bucket)).toEqual(["a", "b", "c", "d"]);
    expect(h.states.b).toEqual({ state: "done", truncated: true });
    h.calls[0]!.reject("denied");
    await tick();
    expect(h.states.a).toEqual({ state: "done", truncated: false, error: "denied" });
    expect(h.results).toEqual(["b/x"]);
  });

  it("drops answers and starts nothing once cancelled", async () => {
    const h = harness(["a", "b", "c", "d"]);
    h.cancel();
    h.calls[0]!.resolve({ objects: ["late"], is_truncated: false });
    await tick();
    expect(h.results).toEqual([]);
    expect(h.calls.length).toBe(3);
    expect(h.states.a).toEqual({ state: "searching" });
  });
});
