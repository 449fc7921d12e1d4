import { describe, expect, it } from "vitest";
import { translate } from "../../lib/i18n";
import { filterBuckets, parseS3Address, policyToSend, relativeTime, summarizeBackups, type PlanSummary, type BucketProtection } from "./homeRules";

const fallback = (b: string) => (b === "known" ? "ap-southeast-1" : "us-east-1");

describe("direct access address", () => {
  it.each([
    ["s3://photos", { bucket: "photos", region: "us-east-1", prefix: "", route: "/bucket?name=photos&region=us-east-1", recentPath: "s3://photos/" }],
    ["  s3://photos@eu-west-1/2024/summer ", { region: "eu-west-1", prefix: "2024/summer/", recentPath: "s3://photos@eu-west-1/2024/summer/" }],
    ["s3://photos/2024/report.pdf", { prefix: "2024/report.pdf", route: "/bucket?name=photos&region=us-east-1&prefix=2024%2Freport.pdf" }],
    ["s3://photos/2024/report.pdf/", { prefix: "2024/report.pdf/" }],
    ["S3://Known/a", { bucket: "Known", region: "us-east-1", prefix: "a/" }],
    ["s3://known/", { region: "ap-southeast-1", prefix: "" }],
  ])("%s", (text, expected) => {
    expect(parseS3Address(text, fallback)).toMatchObject(expected);
  });
  it.each(["s3://ab/x", "photos/2024", "s3://-bad/", "s3://bucket@eu_west/x", "http://photos/"])("refuses %s", (text) => {
    expect(parseS3Address(text, fallback)).toBeNull();
  });
});

it("filters buckets by name or region, case-blind", () => {
  const list = [{ name: "Photos", region: "eu-west-1" }, { name: "docs", region: "US-EAST-1" }, { name: "logs" }];
  expect(filterBuckets(list, "  ").length).toBe(3);
  expect(filterBuckets(list, "PHO").map((b) => b.name)).toEqual(["Photos"]);
  expect(filterBuckets(list, "east").map((b) => b.name)).toEqual(["docs"]);
});

it.each([
  ["", { policy: null }],
  ["  \n ", { policy: null }],
  ['{"Version":"2012-10-17"}', { policy: '{"Version":"2012-10-17"}' }],
  ["[1,2]", { error: "Enter a valid JSON policy object." }],
  ["null", { error: "Enter a valid JSON policy object." }],
  ["{oops", { error: "Enter a valid JSON policy object." }],
])("policy text %j", (text, expected) => {
  expect(policyToSend(text)).toEqual(expected);
});

const NOW = 1_800_000_000_000;
const DAY = 86_400;
const nowS = NOW / 1000;
function plan(id: string, over: { enabled?: boolean; lastSuccess?: (number | null)[]; blocked?: boolean; failed?: boolean; source?: object; dests?: object[]; engine?: string } = {}): PlanSummary {
  const dests = over.dests ?? [{ kind: "storage", profile_id: "p", bucket: `b-${id}`, prefix: "" }];
  return {
    id,
    enabled: over.enabled ?? true,
    created_at: nowS - 30 * DAY,
    spec: {
      name: `Plan ${id}`,
      source: (over.source ?? { kind: "local", path: `/data/${id}` }) as never,
      targets: dests.map((d, i) => ({ id: `${id}-t${i}`, engine: over.engine ?? "files", schedule: { kind: "daily" }, destination: d as never })),
    },
    targets: dests.map((_, i) => ({
      target_id: `${id}-t${i}`, next_run: null, last_run: over.failed ? { status: "failed" } : null,
      last_success_at: over.lastSuccess?.[i] ?? null, last_source_bytes: null, blocked: over.blocked ? { reason: "x" } : null,
    })),
  } as unknown as PlanSummary;
}

describe("backup summary", () => {
  it("counts plans backed up recently and colours by completeness", () => {
    const jobs = [plan("a", { lastSuccess: [nowS - 3600] }), plan("b", { lastSuccess: [nowS - DAY] }), plan("c"), plan("d", { lastSuccess: [nowS - 10 * DAY] }), plan("e")];
    const s = summarizeBackups(jobs, new Map(), NOW);
    expect(s.sources).toBe(5);
    expect(s.current).toBe(2);
    expect(s.lastBackupAt).toBe(nowS - 3600);
  });

  it("lists blocked, then failed, then overdue plans and never a disabled one", () => {
    const jobs = [
      plan("over1"), plan("fail", { failed: true, lastSuccess: [nowS] }), plan("off", { enabled: false, failed: true }),
      plan("block", { blocked: true, lastSuccess: [nowS] }), plan("over2"),
    ];
    const s = summarizeBackups(jobs, new Map(), NOW);
    expect(s.attention.map((a) => [a.plan.id, a.reason])).toEqual([["block", "blocked"], ["fail", "failed"], ["over1", "overdue"], ["over2", "overdue"]]);
  });

  it("reads versioning, Object Lock and unreadable buckets from the protection map", () => {
    const protection = new Map<string, BucketProtection | null>([
      ["p\nb-v", { versioning: "Enabled", object_lock: false }],
      ["p\nb-l", { versioning: "Suspended", object_lock: true }],
      ["p\nb-x", null],
    ]);
    const jobs = [plan("v"), plan("l"), plan("x"), plan("db", { source: { kind: "database" }, dests: [{ kind: "local", path: "/bk" }] }), plan("enc", { engine: "encrypted", dests: [{ kind: "local", path: "/e" }] })];
    const s = summarizeBackups(jobs, protection, NOW);
    expect(s.versioned).toBe(3);
    expect(s.locked).toBe(1);
    expect(s.unchecked).toBe(1);
  });

  it("counts a second copy made by another target or by a plan copying the backup onward", () => {
    const two = plan("two", { dests: [{ kind: "storage", profile_id: "p", bucket: "x" }, { kind: "local", path: "/usb" }] });
    const first = plan("first", { dests: [{ kind: "storage", profile_id: "p", bucket: "y", prefix: "bk/" }] });
    const onward = plan("onward", { source: { kind: "storage", profile_id: "p", bucket: "y", prefix: "bk/" }, dests: [{ kind: "local", path: "/nas" }] });
    const lone = plan("lone", { dests: [{ kind: "local", path: "/z" }] });
    expect(summarizeBackups([two, first, onward, lone], new Map(), NOW).secondCopy).toBe(2);
  });
});

it.each([
  [null, "never"],
  [nowS - 30, "just now"],
  // A backup that ended a moment after the page took its time is in the past all the same.
  [nowS + 30, "just now"],
  [nowS - 60, "1 minute ago"],
  [nowS - 7200, "2 hours ago"],
  [nowS + 86_400, "in 1 day"],
  [nowS - 3 * 86_400, "3 days ago"],
])("relative time of %s", (seconds, text) => {
  expect(relativeTime((k, v) => translate("en", k, v), seconds, NOW)).toBe(text);
});
