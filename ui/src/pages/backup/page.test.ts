import { describe, expect, it } from "vitest";
import { createLoader, type BackupLists, type Fetchers, type LoadOutcome } from "./loader";
import { countsText, durationText, runningRestores, runsShown } from "./history";
import { cardFlags, connectionUsers, protectionKeys, rowState, threeTwoOne } from "./listRules";
import { phaseText, progressView, useRunProgressStore } from "./progress";
import { useLanguageStore } from "../../lib/i18n";
import { keyFileName, keyFilePlace, localToUtc, snapshotRestoreFolder } from "./restoreRules";
import type { Place, PlanSummary, RepositorySummary, RunRecord, Schedule, Source, SyncProgress, Target } from "./types";

const NOW_S = 1_800_000_000;
const NOW = NOW_S * 1000;
const RETENTION = { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 };
const daily: Schedule = { kind: "daily", hour: 1, minute: 0 };
const target = (id: string, destination: Place, over: Partial<Target> = {}): Target => ({
  id, destination, schedule: daily, engine: "files", mode: "copy", skip_existing: false, retention: RETENTION, keep: 3, bandwidth_kib: 0, ...over,
});
const plan = (targets: Target[], over: Partial<PlanSummary> = {}): PlanSummary => ({
  id: "p1",
  spec: { name: "Office", source: { kind: "local", path: "/data" }, targets, include: [], exclude: [], guard: { max_changed_percent: 30, max_changed_files: 500 }, data_kind: "business_data", before_command: "", use_vss: false },
  enabled: true, created_at: NOW_S - 100, updated_at: NOW_S - 100, targets: [], running: [], has_source_secret: false, ...over,
});
const run = (over: Partial<RunRecord>): RunRecord => ({ id: "r", name: "Office", trigger: "manual", started_at: NOW_S - 100, status: "completed", message: "", ...over });
const bucket = (b: string, prefix = "") => ({ kind: "storage", profile_id: "p", bucket: b, prefix }) as const;
const usb = { kind: "local", path: "/media/usb" } as const;

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("reloads", () => {
  const settings = { reporting: { machine_id: "m", machine_name: "" }, host_name: "pc" };
  const answers = (plans: PlanSummary[]): BackupLists => ({ plans, connections: [], history: [], repositories: [], settings });

  it("applies the newest reload's answer even when an older one finishes later", async () => {
    const calls: ReturnType<typeof deferred<BackupLists>>[] = [];
    const fetch = Object.fromEntries(
      (["plans", "connections", "history", "repositories", "settings"] as const).map((k) => [k, () => {
        if (k === "plans") calls.push(deferred<BackupLists>());
        const mine = calls[calls.length - 1]!;
        return mine.promise.then((v) => v[k]);
      }]),
    ) as unknown as Fetchers;
    const applied: LoadOutcome[] = [];
    const load = createLoader(fetch, (o) => applied.push(o), () => true, String);
    const first = load();
    const second = load();
    calls[1]!.resolve(answers([plan([], { id: "new" })]));
    await second;
    calls[0]!.resolve(answers([plan([], { id: "old" })]));
    await first;
    expect(applied.filter((o) => o.lists.plans).map((o) => o.lists.plans?.[0]?.id)).toEqual(["new"]);
    expect(applied.filter((o) => o.error !== undefined)).toHaveLength(1);
  });

  it("shows the plans with their connections before a slower list has come, and the verdict last", async () => {
    const repositories = deferred<RepositorySummary[]>();
    const connections = deferred<[]>();
    const fetch: Fetchers = { plans: async () => [plan([])], connections: () => connections.promise, history: async () => [], repositories: () => repositories.promise, settings: async () => settings };
    const applied: LoadOutcome[] = [];
    const done = createLoader(fetch, (o) => applied.push(o), () => true, String)();
    await new Promise((r) => setTimeout(r, 0));
    // The plans wait for the connections their labels name.
    expect(applied.some((o) => o.lists.plans)).toBe(false);
    connections.resolve([]);
    await new Promise((r) => setTimeout(r, 0));
    expect(applied.find((o) => o.lists.plans)?.lists).toEqual({ plans: [plan([])], connections: [] });
    expect(applied.some((o) => o.error !== undefined)).toBe(false);
    repositories.resolve([]);
    await done;
    expect(applied.at(-1)).toEqual({ lists: {}, error: "" });
  });

  it("keeps the lists that came back and reports the first failure", async () => {
    const fetch: Fetchers = {
      plans: async () => [plan([])],
      connections: async () => [],
      history: async () => [],
      repositories: async () => Promise.reject(new Error("This command is not available yet.")),
      settings: async () => Promise.reject(new Error("second")),
    };
    const applied: LoadOutcome[] = [];
    await createLoader(fetch, (o) => applied.push(o), () => true, (e) => (e as Error).message)();
    expect(applied.flatMap((o) => Object.keys(o.lists)).sort()).toEqual(["connections", "history", "plans"]);
    expect(applied.map((o) => o.error).filter((e) => e !== undefined)).toEqual(["This command is not available yet."]);
    expect(applied.at(-1)!.error).toBe("This command is not available yet.");
  });

  it("drops an answer that arrives after the page was left", async () => {
    let shown = true;
    const gate = deferred<PlanSummary[]>();
    const fetch: Fetchers = { plans: () => gate.promise, connections: async () => [], history: async () => [], repositories: async () => [], settings: async () => settings };
    const applied: LoadOutcome[] = [];
    const done = createLoader(fetch, (o) => applied.push(o), () => shown, String)();
    shown = false;
    gate.resolve([]);
    await done;
    expect(applied).toEqual([]);
  });
});

describe("progress line", () => {
  it.each([
    ["Scanning", "Scanning"],
    ["Preparing", "Running the command first"],
    ["Cleaning up", "Removing old copies"],
    ["Dumping", "Dumping the databases"],
    ["Dumping crm", "Dumping crm"],
    ["Packing web-01", "Packing web-01"],
    ["Packing ", "Packing "],
    ["Copying big file.iso", "Copying big file.iso"],
    ["Snapshot of vm1", "Snapshot of vm1"],
    ["Merging the snapshot of vm1", "Merging the snapshot of vm1"],
    ["Waiting for the snapshot of vm2", "Waiting for the snapshot of vm2"],
    ["Rewinding", "Rewinding"],
  ])("phase %j reads %j", (phase, text) => {
    expect(phaseText(phase)).toBe(text);
  });

  const p = (over: Partial<SyncProgress>): SyncProgress => ({ job_id: "j", run_id: "r", phase: "Copying", bytes: 0, total_bytes: 0, transfers: 0, total_transfers: 0, speed: 0, ...over });
  it.each<[SyncProgress | null, number | null, string]>([
    [null, null, ""],
    [p({}), null, "Copying"],
    [p({ bytes: 512, total_bytes: 1024, transfers: 1, total_transfers: 4, speed: 2048 }), 50, "Copying · 512.0 B of 1.0 KB · 1 of 4 files · 2.0 KB/s"],
    [p({ bytes: 3000, total_bytes: 1024 }), 100, "Copying · 2.9 KB of 1.0 KB"],
  ])("%j", (progress, value, caption) => {
    expect(progressView(progress)).toEqual({ value, caption });
  });

  it("keeps each run's newest progress and leaves the other runs' entries as they were", () => {
    const store = useRunProgressStore.getState();
    store.clear();
    const other = p({ run_id: "r2", bytes: 1 });
    store.set(p({ run_id: "r1", bytes: 1 }));
    store.set(other);
    store.set(p({ run_id: "r1", bytes: 2 }));
    const byRun = useRunProgressStore.getState().byRun;
    expect(byRun.get("r1")?.bytes).toBe(2);
    // The same object: a row that shows r2 is not drawn again for r1's event.
    expect(byRun.get("r2")).toBe(other);
    useRunProgressStore.getState().clear();
    expect(useRunProgressStore.getState().byRun.size).toBe(0);
  });
});

describe("history", () => {
  it.each([
    [59, "59s"],
    [90, "2 min"],
    [-5, "0s"],
    [3600, "60 min"],
  ])("a run of %s seconds took %s", (d, text) => {
    expect(durationText(NOW_S, NOW_S + d)).toBe(text);
  });

  it("filters by plan and finds running restores", () => {
    const history = [run({ id: "a", job_id: "p1" }), run({ id: "b", job_id: "p2" }), run({ id: "c", job_id: null, status: "running" }), run({ id: "d", status: "completed" })];
    expect(runsShown(history, "p1").map((r) => r.id)).toEqual(["a"]);
    expect(runsShown(history, null)).toHaveLength(4);
    expect(runningRestores(history).map((r) => r.id)).toEqual(["c"]);
  });

  it.each<[Partial<RunRecord>, string]>([
    [{}, ""],
    [{ copied_files: 3, copied_bytes: 1536 }, "3 copied (1.5 KB) · 0 kept in archive or as old versions · 0 deleted"],
    [{ deleted_files: 1, verify_mismatches: 2 }, "0 copied (0 B) · 0 kept in archive or as old versions · 1 deleted · 2 failed verification"],
  ])("counts %j", (over, text) => {
    expect(countsText(run(over))).toBe(text);
  });
});

describe("a connection in use", () => {
  const nas = (path: string): Place => ({ kind: "connection", connection_id: "nas", path });
  const named = (name: string, over: Partial<PlanSummary["spec"]>) => {
    const p = plan([target("t1", { kind: "local", path: "/usb" })]);
    return { ...p, id: name, spec: { ...p.spec, name, ...over } };
  };
  const plans = [
    named("From the NAS", { source: nas("/docs") }),
    named("Onto the USB", {}),
    named("Two places", { targets: [target("t1", { kind: "local", path: "/usb" }), target("t2", nas("/backups"))] }),
    named("Its machines", { source: { kind: "image", platform: "kvm", connection_id: "nas" } as Source }),
    named("Cloud machines", { source: { kind: "image", platform: "openstack", connection_id: "" } as Source }),
  ];

  it.each([
    ["nas", ["From the NAS", "Two places", "Its machines"]],
    ["other", []],
    // An image source without a connection uses none, whatever id is asked.
    ["", []],
  ])("%j is used by %j", (id, users) => {
    expect(connectionUsers(id, plans)).toEqual(users);
  });
});

describe("plan cards", () => {
  it.each<[string, PlanSummary, Partial<ReturnType<typeof cardFlags>>]>([
    ["one destination: no run-all", plan([target("t1", usb)]), { runAll: false, pauseResume: true, paused: false }],
    ["two destinations both running: run-all disabled", plan([target("t1", usb), target("t2", bucket("b"))], {
      running: [{ run_id: "r1", target_id: "t1", progress: null }, { run_id: "r2", target_id: "t2", progress: null }],
    }), { runAll: true, running: true, allRunning: true }],
    ["all manual: no pause and never paused", plan([target("t1", usb, { schedule: { kind: "manual" } })], { enabled: false }), { pauseResume: false, paused: false }],
    ["paused and scheduled", plan([target("t1", usb)], { enabled: false }), { paused: true }],
  ])("%s", (_, p, flags) => {
    expect(cardFlags(p)).toMatchObject(flags);
  });

  const blockedState = { target_id: "t1", next_run: NOW_S + 60, blocked: { run_id: "b", at: NOW_S - 60, report: {} as never }, last_run: run({ message: "Stopped" }) };
  it("a blocked destination that runs again shows its progress, not the guard stop", () => {
    const live: SyncProgress = { job_id: "p1", run_id: "r9", phase: "Copying", bytes: 1, total_bytes: 2, transfers: 0, total_transfers: 0, speed: 0 };
    const p = plan([target("t1", usb)], { targets: [blockedState], running: [{ run_id: "r9", target_id: "t1", progress: live }] });
    const row = rowState(p, p.spec.targets[0]!, [], NOW);
    expect(row).toMatchObject({ blocked: false, progress: live, message: "" });
    const idle = rowState({ ...p, running: [] }, p.spec.targets[0]!, [], NOW);
    expect(idle).toMatchObject({ blocked: true, message: "", run: null });
  });

  it("a paused plan shows no next run even with a next run time", () => {
    const p = plan([target("t1", usb), target("t2", usb, { schedule: { kind: "manual" } })], { enabled: false, targets: [{ target_id: "t1", next_run: NOW_S + 60 }] });
    expect(p.spec.targets.map((tg) => rowState(p, tg, [], NOW).next)).toEqual(["unscheduled", "manual"]);
    expect(rowState({ ...p, enabled: true }, p.spec.targets[0]!, [], NOW).next).toBe("next");
  });

  it("an encrypted destination finds its backup by place", () => {
    const repo = { id: "k", place: bucket("vault", "office/") } as RepositorySummary;
    const p = plan([target("t1", bucket("vault", "office"), { engine: "encrypted" })]);
    expect(rowState(p, p.spec.targets[0]!, [repo], NOW).repository).toBe(repo);
  });

  it("two plans in one bucket need one protection lookup", () => {
    const a = plan([target("t1", bucket("b", "x/")), target("t2", usb)]);
    const b = plan([target("t1", bucket("b", "y/")), target("t2", bucket("c"))], { id: "p2" });
    expect(protectionKeys([a, b]).map((k) => k.bucket)).toEqual(["b", "c"]);
  });
});

describe("3-2-1 marks", () => {
  const success = (over: Partial<PlanSummary> = {}) => ({ targets: [{ target_id: "t1", last_success_at: NOW_S - 60 }], ...over });
  it.each<[string, Target, PlanSummary["spec"]["source"] | null, Parameters<typeof threeTwoOne>[3], Partial<ReturnType<typeof threeTwoOne>>]>([
    ["copy to a USB drive: old versions unknown", target("t1", usb), null, undefined, { oldVersions: null, objectLock: null, oldVersionsLabel: "archive" }],
    ["mirror to a USB drive: old versions yes", target("t1", usb, { mode: "mirror" }), null, undefined, { oldVersions: true }],
    ["encrypted: old versions yes", target("t1", usb, { engine: "encrypted" }), null, undefined, { oldVersions: true, oldVersionsLabel: "encrypted" }],
    ["database source: old versions yes", target("t1", usb), { kind: "database" } as never, undefined, { oldVersions: true }],
    ["bucket not yet looked up", target("t1", bucket("b")), null, undefined, { oldVersions: null, objectLock: null }],
    ["bucket lookup failed", target("t1", bucket("b")), null, null, { oldVersions: null, objectLock: null }],
    ["versioned and locked bucket", target("t1", bucket("b")), null, { bucket: "b", versioning: "Enabled", object_lock: true }, { oldVersions: true, objectLock: true, oldVersionsLabel: "bucket" }],
    ["suspended versioning", target("t1", bucket("b")), null, { bucket: "b", versioning: "Suspended", object_lock: false }, { oldVersions: false, objectLock: false }],
  ])("%s", (_, tg, source, protection, expected) => {
    const p = plan([tg], success());
    if (source) p.spec.source = source;
    expect(threeTwoOne(p, tg, [p], protection, NOW)).toMatchObject(expected);
  });

  it("recent needs a success that is not overdue", () => {
    const tg = target("t1", usb);
    expect(threeTwoOne(plan([tg], success()), tg, [], undefined, NOW).recent).toBe(true);
    expect(threeTwoOne(plan([tg], { targets: [{ target_id: "t1", last_success_at: NOW_S - 300_000 }] }), tg, [], undefined, NOW)).toMatchObject({ recent: false, overdue: true });
    expect(threeTwoOne(plan([tg]), tg, [], undefined, NOW).recent).toBe(false);
  });
});

describe("restores and key files", () => {
  it.each([
    ["Accounts: 2024/Q1", "Quelt Secure Data - Accounts- 2024-Q1.queltkey"],
    ["a\t\tb  c", "Quelt Secure Data - a-b c.queltkey"],
    ['x<>|"?*y', "Quelt Secure Data - x-y.queltkey"],
    ["n".repeat(200), `Quelt Secure Data - ${"n".repeat(80)}.queltkey`],
  ])("the key file of %j is named %j", (name, file) => {
    expect(keyFileName(name)).toBe(file);
  });

  // One plan, three encrypted destinations: three backups of one name, each with its own key.
  const connections = [{ id: "c1", name: "Office NAS" }];
  const places: [Place, string][] = [
    [{ kind: "storage", profile_id: "p", bucket: "backups", prefix: "office/" }, "Quelt Secure Data - Office documents - backups-office - 3F2A-9C1B.queltkey"],
    [{ kind: "local", path: "/media/usb/Backups" }, "Quelt Secure Data - Office documents - media-usb-Backups - 77D0-1E4A.queltkey"],
    [{ kind: "connection", connection_id: "c1", path: "/backups" }, "Quelt Secure Data - Office documents - Office NAS-backups - C001-5EED.queltkey"],
  ];
  const prints = ["3F2A-9C1B-0000-1111", "77D0-1E4A-2222-3333", "C001-5EED-4444-5555"];

  it("names each destination's key file after its place, so one folder holds all three", () => {
    const names = places.map(([place], i) => keyFileName("Office documents", keyFilePlace(place, connections), prints[i]));
    expect(names).toEqual(places.map(([, name]) => name));
  });

  it("keeps the names apart when the places read alike or are too long to show whole", () => {
    const deep = (n: number) => `/mnt/archive/${"customer-projects/".repeat(6)}drive-${n}`;
    const alike = [keyFileName("x".repeat(90), deep(1), prints[0]), keyFileName("x".repeat(90), deep(2), prints[1])];
    expect(new Set(alike).size).toBe(2);
    for (const name of alike) {
      expect([...name.replace(/\.queltkey$/, "")].length).toBeLessThanOrEqual(100);
      expect(name).toMatch(/ - [x]{24} - /);
    }
    // A place cut at its start keeps its last folder, which tells the drives apart.
    expect(alike[0]).toContain("drive-1 - 3F2A-9C1B.queltkey");
    // Places that become one text once cleaned differ by the key's fingerprint.
    expect(keyFileName("a", "/b/c", prints[0])).not.toBe(keyFileName("a", "b:c", prints[1]));
  });

  it("is a safe file name in both languages", () => {
    useLanguageStore.setState({ language: "vi" });
    try {
      const gone = keyFileName("Sổ sách kế toán", keyFilePlace({ kind: "connection", connection_id: "gone", path: "/sao-lưu" }, connections), prints[0]);
      expect(gone).toBe("Quelt Secure Data - Sổ sách kế toán - Kết nối đã xoá-sao-lưu - 3F2A-9C1B.queltkey");
      // Letters of several bytes: at most 200 bytes before the extension, the place kept whole.
      const long = keyFileName("ệ".repeat(150), "/thư mục/ổ đĩa ngoài", prints[1]);
      expect(new TextEncoder().encode(long.replace(/\.queltkey$/, "")).length).toBeLessThanOrEqual(200);
      expect(long).toMatch(/^Quelt Secure Data - ệ{24,} - thư mục-ổ đĩa ngoài - 77D0-1E4A\.queltkey$/);
      // A character beyond the first plane is never cut in two.
      const faces = keyFileName("😀".repeat(120));
      expect(faces).toBe(`Quelt Secure Data - ${"😀".repeat(45)}.queltkey`);
    } finally {
      useLanguageStore.setState({ language: "en" });
    }
    // Control characters and direction marks never reach the name (one could show "yek.exe" as "exe.key").
    expect(keyFileName("a\u202eexe.txt\u0007", "/x\ny", "")).toBe("Quelt Secure Data - a-exe.txt- - x-y.queltkey");
  });

  it("a point in time is sent as the UTC time of the local time chosen", () => {
    const local = "2026-03-04T05:06";
    expect(localToUtc(local)).toBe(new Date(2026, 2, 4, 5, 6).toISOString());
    expect(localToUtc("")).toBeNull();
  });

  it.each([
    // restic 0.14 puts the one folder of a snapshot below the chosen folder with its whole path.
    ["/home/me/restore-here", "/srv/data", "restic 0.14.0", "/home/me/restore-here/srv/data"],
    ["/home/me/restore-here/", "/srv/data/", null, "/home/me/restore-here/srv/data"],
    ["/", "/srv/data", "restic 0.14.0", "/srv/data"],
    ["/mnt/usb", "C:\\Users\\me\\Documents\\", "restic 0.14.0", "/mnt/usb/C/Users/me/Documents"],
    ["/mnt/usb", "/", "restic 0.14.0", "/mnt/usb"],
    // Later versions restore the folder's content into the chosen folder; so does a whole snapshot.
    ["/home/me/restore-here", "/srv/data", "restic 0.16.4", "/home/me/restore-here"],
    ["/home/me/restore-here", null, "restic 0.14.0", "/home/me/restore-here"],
  ])("a restore into %j of %j with %j puts the files into %j", (folder, root, version, where) => {
    expect(snapshotRestoreFolder(folder, root, version)).toBe(where);
  });
});
