import { describe, expect, it } from "vitest";
import { csvField, machineProblems, overviewCsv, planProblems, reportDestination, reportPlanCount } from "./reportRules";
import type { MachineReport, PlanReport } from "./types";

const NOW_S = 1_800_000_000;
const NOW = NOW_S * 1000;
const planReport = (over: Partial<PlanReport> = {}): PlanReport => ({
  id: "p", target_id: "t", name: "Office", data_kind: "business_data", engine: "files", source_kind: "local", schedule: { kind: "daily", hour: 1, minute: 0 },
  enabled: true, created_at: NOW_S - 1000, source: "/data", destination: "Main › b/office/", destination_kind: "storage", bucket: "b", prefix: "office/",
  last_status: "completed", last_run_at: NOW_S - 60, last_success_at: NOW_S - 60, blocked: false, second_copy: true, retention: null, key_saved: null, ...over,
});
const machine = (over: Partial<MachineReport> = {}): MachineReport => ({
  format: "quelt-data-machine-report", version: 1, machine_id: "m1", machine_name: "Front desk", os: "linux", app_version: "0.1.2",
  published_at: NOW_S - 60, plans: [planReport()], ...over,
});
const texts = (list: { text: string }[]) => list.map((p) => p.text);

describe("report problems", () => {
  it.each<[string, Partial<PlanReport>, string[]]>([
    ["a healthy plan", {}, []],
    ["blocked and failed, in that order", { blocked: true, last_status: "failed" }, ["Stopped by the ransomware guard; waiting for review", "Last run failed"]],
    ["overdue", { last_success_at: NOW_S - 259_201 }, ["Overdue"]],
    ["never successful counts from creation", { last_success_at: null, created_at: NOW_S - 259_201 }, ["Overdue"]],
    ["paused is never overdue", { enabled: false, last_success_at: NOW_S - 999_999 }, ["Not scheduled or paused"]],
    ["manual", { schedule: { kind: "manual" } }, ["Not scheduled or paused"]],
    ["no second copy", { second_copy: false }, ["No second copy (3-2-1)"]],
    ["key file not saved", { key_saved: false }, ["Key file not saved"]],
    ["no key file to save", { key_saved: undefined }, []],
  ])("%s", (_, over, expected) => {
    expect(texts(planProblems(planReport(over), NOW))).toEqual(expected);
  });

  it.each<[number, string[]]>([
    [172_800, []],
    [172_801, ["No report for more than 2 days"]],
  ])("a computer silent for %s seconds", (ago, expected) => {
    expect(texts(machineProblems(machine({ published_at: NOW_S - ago }), NOW))).toEqual(expected);
  });

  it("a computer without plans is an error", () => {
    expect(machineProblems(machine({ plans: [] }), NOW)).toEqual([{ plan: null, text: "No backup plan", severity: "error" }]);
  });
});

describe("overview CSV", () => {
  it.each([
    ["plain", '"plain"'],
    ['say "hi"', '"say ""hi"""'],
    ["=HYPERLINK(\"x\")", '"\'=HYPERLINK(""x"")"'],
    ["+1", "\"'+1\""],
    ["-2", "\"'-2\""],
    ["@SUM(A1)", "\"'@SUM(A1)\""],
    ["", '""'],
  ])("field %j is written %s", (value, field) => {
    expect(csvField(value)).toBe(field);
  });

  it("writes a header, a row per plan and a row for a computer without plans", () => {
    const csv = overviewCsv([
      machine({ plans: [planReport({ name: 'The "main" plan', last_success_at: null, destination: "" }), planReport({ name: "=cmd|' /C calc'!A0" })] }),
      machine({ machine_name: "Laptop", plans: [], published_at: NOW_S - 200_000 }),
    ], NOW);
    expect(csv.startsWith("\uFEFF")).toBe(true);
    const rows = csv.slice(1).split("\r\n");
    expect(rows).toHaveLength(5);
    expect(rows[4]).toBe("");
    expect(rows[0]).toBe('"Computer","Last report","Plan","Kind of data","Method","Destination","Last success","Problems"');
    const reported = new Date((NOW_S - 60) * 1000).toISOString();
    expect(rows[1]).toBe(`"Front desk","${reported}","The ""main"" plan","business_data","files","b/office/","",""`);
    expect(rows[2]).toContain(`"'=cmd|' /C calc'!A0"`);
    expect(rows[3]).toBe(`"Laptop","${new Date((NOW_S - 200_000) * 1000).toISOString()}","","","","","","No report for more than 2 days; No backup plan"`);
  });
});

describe("report figures", () => {
  it("counts plans, not the entries of their destinations", () => {
    const two = machine({ plans: [planReport({ id: "a", target_id: "1" }), planReport({ id: "a", target_id: "2" }), planReport({ id: "b", target_id: "1" }), planReport({ id: "b", target_id: "2" })] });
    expect(reportPlanCount(two)).toBe(2);
    expect(reportPlanCount(machine({ plans: [] }))).toBe(0);
  });

  it.each<[string, Partial<PlanReport>, string]>([
    ["a folder of the computer", { destination: "/media/usb/backup", destination_kind: "local", bucket: "", prefix: "" }, "/media/usb/backup"],
    ["an SFTP folder", { destination: "Office server (sftp): /backups", destination_kind: "connection", bucket: "", prefix: "" }, "Office server (sftp): /backups"],
    ["a bucket folder", {}, "Main › b/office/"],
    ["an older report without the description", { destination: "" }, "b/office/"],
  ])("describes %s as it is", (_, over, expected) => {
    expect(reportDestination(planReport(over))).toBe(expected);
  });
});
