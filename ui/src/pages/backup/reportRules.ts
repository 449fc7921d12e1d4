// The central reports' rules: the problems of each computer and plan, and the CSV export.
import { t } from "../../lib/i18n";
import { overdueAfterSeconds } from "./rules";
import type { MachineReport, PlanReport } from "./types";

export interface Problem {
  /** The plan's name, or null for a problem of the whole computer. */
  plan: string | null;
  text: string;
  severity: "error" | "warning";
}

/** A computer silent for longer than this has a problem. */
export const STALE_REPORT_SECONDS = 172_800;

export function planProblems(plan: PlanReport, now: number): Problem[] {
  const out: Problem[] = [];
  const add = (text: string, severity: Problem["severity"]) => out.push({ plan: plan.name, text, severity });
  if (plan.blocked) add(t("Stopped by the ransomware guard; waiting for review"), "error");
  if (plan.last_status === "failed") add(t("Last run failed"), "error");
  const after = overdueAfterSeconds(plan.schedule);
  if (after !== null && plan.enabled && now / 1000 - (plan.last_success_at ?? plan.created_at) > after) add(t("Overdue"), "warning");
  if (plan.schedule?.kind === "manual" || !plan.enabled) add(t("Not scheduled or paused"), "warning");
  if (plan.second_copy === false) add(t("No second copy (3-2-1)"), "warning");
  if (plan.key_saved === false) add(t("Key file not saved"), "error");
  return out;
}

/** How many plans a report covers: it holds one entry per destination of each plan. */
export const reportPlanCount = (report: MachineReport): number => new Set(report.plans.map((p) => p.id)).size;

/** Where an entry's destination is, as the reporting computer described it (older reports name a bucket folder only). */
export const reportDestination = (plan: PlanReport): string => (plan.destination !== "" ? plan.destination : `${plan.bucket}/${plan.prefix}`);

/** The computer's own problems (no plan named). */
export function machineWideProblems(report: MachineReport, now: number): Problem[] {
  const out: Problem[] = [];
  if (now / 1000 - report.published_at > STALE_REPORT_SECONDS) out.push({ plan: null, text: t("No report for more than 2 days"), severity: "warning" });
  if (report.plans.length === 0) out.push({ plan: null, text: t("No backup plan"), severity: "error" });
  return out;
}

export const machineProblems = (report: MachineReport, now: number): Problem[] => [
  ...machineWideProblems(report, now),
  ...report.plans.flatMap((p) => planProblems(p, now)),
];

/** The export's times: UTC ISO 8601 with milliseconds; "" for none. */
const isoTime = (seconds: number | null | undefined) => (seconds ? new Date(seconds * 1000).toISOString() : "");

/**
 * One CSV field. Every field is quoted with inner quotes doubled; a field that a spreadsheet would
 * read as a formula (starting with "=", "+", "-" or "@") gets a leading apostrophe inside the quotes
 * so that it is shown as text and never run.
 */
export function csvField(value: string | null | undefined): string {
  let text = value ?? "";
  if (/^[=+\-@]/.test(text)) text = `'${text}`;
  return `"${text.replace(/"/g, '""')}"`;
}

export const CSV_FILE_NAME = "Quelt Secure Data - backup overview.csv";

/** The overview as CSV text: a byte order mark, a header row, then one row per plan (or per computer without plans). */
export function overviewCsv(reports: readonly MachineReport[], now: number): string {
  const rows: (string | null | undefined)[][] = [
    [t("Computer"), t("Last report"), t("Plan"), t("Kind of data"), t("Method"), t("Destination"), t("Last success"), t("Problems")],
  ];
  for (const m of reports) {
    const reported = isoTime(m.published_at);
    if (m.plans.length === 0) {
      rows.push([m.machine_name, reported, "", "", "", "", "", machineProblems(m, now).map((p) => p.text).join("; ")]);
      continue;
    }
    for (const p of m.plans) {
      rows.push([m.machine_name, reported, p.name, p.data_kind, p.engine, reportDestination(p), isoTime(p.last_success_at), planProblems(p, now).map((x) => x.text).join("; ")]);
    }
  }
  return `\uFEFF${rows.map((r) => `${r.map(csvField).join(",")}\r\n`).join("")}`;
}
