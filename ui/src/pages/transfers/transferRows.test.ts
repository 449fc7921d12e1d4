import { describe, expect, it } from "vitest";
import { translate, type TFunction } from "../../lib/i18n";
import type { TransferJob, TransferStatus } from "../../lib/transfers";
import {
  buildRows, formatElapsedDownload, formatElapsedUpload, formatSize, groupFinished, groupProgress, groupSize, groupStarted, groupStatus,
  pageSummary, uploadedFolder,
} from "./transferRows";

const t: TFunction = (k, v) => translate("en", k, v);
let n = 0;
function job(status: TransferStatus, over: Partial<TransferJob> = {}): TransferJob {
  n++;
  return { id: `j${n}`, transfer_type: "Upload", bucket: "b", key: `k${n}`, total_bytes: 100, processed_bytes: status === "Completed" ? 100 : 0, status, created_at: 1000 + n, ...over };
}

describe("group rows", () => {
  it.each([
    [["Completed", "Completed", "Cancelled"], "Partial (1 cancelled)", "warning"],
    [["Cancelled", "Cancelled", "Cancelled"], "Cancelled (3)", "default"],
    [["Completed", { Failed: "x" }, "Cancelled"], "Failed (1)", "error"],
    [["InProgress", "Pending", { Failed: "x" }], "Uploading (2)", "info"],
    [["Completed", "Completed"], "Completed", "success"],
  ] as [TransferStatus[], string, string][])("status of %j", (statuses, label, tone) => {
    expect(groupStatus(t, statuses.map((s) => job(s)), "Upload")).toEqual({ label, tone });
  });

  it("sums sizes and progress, and times from the earliest start to the latest finish", () => {
    const jobs = [
      job("Completed", { total_bytes: 0, processed_bytes: 40, created_at: 5000, finished_at: 9000 }),
      job("Cancelled", { total_bytes: 60, processed_bytes: 30, created_at: 0, finished_at: 12_000 }),
      job({ Failed: "x" }, { total_bytes: 0, processed_bytes: 7, created_at: 4000, finished_at: 0 }),
    ];
    expect(groupSize(jobs)).toBe(100);
    expect(groupProgress(jobs)).toBeCloseTo(77);
    expect(groupStarted(jobs)).toBe(4000);
    expect(groupFinished(jobs)).toBe(12_000);
    expect(groupFinished([...jobs, job("Pending")])).toBeNull();
    expect(groupProgress([job("Completed", { total_bytes: 0, processed_bytes: 0 })])).toBe(100);
  });

  it("gathers group members, orders each section by its newest job and keeps one direction", () => {
    const jobs = [
      job("Completed", { id: "a1", parent_group_id: "A", group_name: "s3://b/photos", created_at: 10 }),
      job("Completed", { id: "s1", created_at: 20 }),
      job("Completed", { id: "b1", parent_group_id: "B", group_name: "", created_at: 15 }),
      job("Completed", { id: "a2", parent_group_id: "A", created_at: 30 }),
      job("Completed", { id: "d1", transfer_type: "Download", created_at: 40 }),
      job("Completed", { id: "s2", created_at: 5 }),
    ];
    const { groups, singles } = buildRows(jobs, "Upload");
    expect(groups.map((g) => [g.id, g.name, g.latest, g.jobs.map((j) => j.id)])).toEqual([
      ["A", "", 30, ["a2", "a1"]],
      ["B", "", 15, ["b1"]],
    ]);
    expect(singles.map((s) => s.job.id)).toEqual(["s1", "s2"]);
  });

  it("sums only active jobs into the page summary", () => {
    const s = pageSummary([job("InProgress", { processed_bytes: 30 }), job("Pending"), job("Completed"), job({ Failed: "x" }), job("Cancelled")]);
    expect(s).toEqual({ active: 2, completed: 1, failed: 1, cancelled: 1, totalBytes: 200, processedBytes: 30 });
  });
});

it.each([
  [0, "0 B"], [512, "512.0 B"], [1536, "1.5 KB"], [1_048_576, "1.0 MB"], [5 * 1024 ** 4, "5.0 TB"],
])("formatSize(%d)", (v, text) => expect(formatSize(v)).toBe(text));

it.each([
  [999, "999ms", "999ms"],
  [5250, "5s", "5.3s"],
  [90_000, "1m 30s", "1m 30s"],
  [3_600_000 + 61_000, "1h 1m 1s", "1h 1m"],
])("elapsed %d ms: upload %s, download %s", (ms, up, down) => {
  expect(formatElapsedUpload(ms)).toBe(up);
  expect(formatElapsedDownload(ms)).toBe(down);
});

it.each([
  ["s3://b/photos", ["photos/a.jpg", "photos/sub/b.jpg"], "photos/"],
  ["s3://b/", ["trip/a.jpg", "trip/b.jpg"], "trip/"],
  ["s3://b/up/", ["up/trip/a", "up/other/b"], "up/"],
  ["s3://b/photo", ["photos/a"], "photo"],
  ["C:\\Users\\me\\trip", ["x/trip/a.jpg", "x/trip/sub/b.jpg"], "x/trip/"],
  ["elsewhere", ["a/b/c", "a/d"], "a/"],
  ["elsewhere", [], ""],
])("uploadedFolder(%s, %j)", (location, keys, folder) => {
  expect(uploadedFolder("b", location, keys)).toBe(folder);
});
