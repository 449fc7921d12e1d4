import { afterEach, describe, expect, it } from "vitest";
import { useLanguageStore } from "../../lib/i18n";
import { useCollectorStore } from "./collectors";
import {
  connectionDetail,
  describeSchedule,
  hasSecondCopy,
  isOverdue,
  isTargetOverdue,
  joinPath,
  overdueAfterSeconds,
  placeContains,
  placeLabel,
  relativeTime,
  relativeTimeSince,
  samePlace,
  sourceLabel,
  storageLabel,
  targetState,
} from "./rules";
import type { ConnectionKind, DatabaseSource, ImageSource, Place, PlanSummary, Schedule, Source, Target } from "./types";

const NOW_S = 1_800_000_000;
const NOW = NOW_S * 1000;

const local = (path: string): Place => ({ kind: "local", path });
const storage = (bucket: string, prefix = "", profile_id = "p1"): Place => ({ kind: "storage", profile_id, bucket, prefix });
const remote = (connection_id: string, path: string): Place => ({ kind: "connection", connection_id, path });

const RETENTION = { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 };
const target = (id: string, destination: Place, schedule: Schedule = { kind: "daily", hour: 2, minute: 0 }, over: Partial<Target> = {}): Target => ({
  id, destination, schedule, engine: "files", mode: "copy", skip_existing: false, retention: RETENTION, keep: 7, bandwidth_kib: 0, ...over,
});
const plan = (id: string, source: Source, targets: Target[], over: Partial<PlanSummary> = {}): PlanSummary => ({
  id,
  spec: { name: id, source, targets, include: [], exclude: [], guard: { max_changed_percent: 30, max_changed_files: 500 }, data_kind: "business_data", before_command: "", use_vss: false },
  enabled: true, created_at: NOW_S - 1000, updated_at: NOW_S - 1000, targets: [], running: [], has_source_secret: false, ...over,
});
const db = (over: Partial<DatabaseSource> = {}): DatabaseSource => ({
  kind: "database", engine: "postgres", host: "db.lan", port: 5432, user: "backup", tls: "off", databases: [], windows_auth: false,
  server_folder: "", local_folder: "", auth_database: "", ...over,
});
const image = (over: Partial<ImageSource> = {}): ImageSource => ({
  kind: "image", platform: "kvm", connection_id: "c1", machines: ["web", "mail"], temp_dir: "", sudo: false, snapshot_size: "",
  auth_url: "", credential_id: "", region: "", tls_insecure: false, tls_ca_file: "", tls_fingerprint: "", collector_id: "", exclude: [], ...over,
});
const connections = [{ id: "c1", name: "Office NAS", kind: { type: "sftp", host: "nas", port: 22, user: "u" } as ConnectionKind }];

afterEach(() => useCollectorStore.setState({ collectors: [] }));

describe("describeSchedule", () => {
  it.each<[Schedule, string]>([
    [{ kind: "manual" }, "Manual only"],
    [{ kind: "interval", minutes: 1440 }, "Every day"],
    [{ kind: "interval", minutes: 2880 }, "Every 2 days"],
    [{ kind: "interval", minutes: 60 }, "Every hour"],
    [{ kind: "interval", minutes: 120 }, "Every 2 hours"],
    [{ kind: "interval", minutes: 90 }, "Every 90 minutes"],
    [{ kind: "interval", minutes: 15 }, "Every 15 minutes"],
    [{ kind: "daily", hour: 2, minute: 5 }, "Daily at 02:05"],
    [{ kind: "weekly", weekday: 0, hour: 23, minute: 0 }, "Every Monday at 23:00"],
    [{ kind: "weekly", weekday: 6, hour: 7, minute: 30 }, "Every Sunday at 07:30"],
    [{ kind: "weekly", weekday: 9, hour: 7, minute: 30 }, "Every week at 07:30"],
    [{ kind: "monthly", day: 1, hour: 3, minute: 0 }, "Monthly on day 1 at 03:00"],
    [{ kind: "yearly", month: 2, day: 28, hour: 4, minute: 0 }, "Every year on February 28 at 04:00"],
  ])("%j reads %s", (schedule, text) => {
    expect(describeSchedule(schedule)).toBe(text);
  });

  it("follows the page's language", () => {
    useLanguageStore.setState({ language: "vi" });
    try {
      expect(describeSchedule({ kind: "daily", hour: 2, minute: 0 })).toBe("Hằng ngày lúc 02:00");
      expect(describeSchedule({ kind: "yearly", month: 2, day: 28, hour: 4, minute: 0 })).toContain("28");
    } finally {
      useLanguageStore.setState({ language: "en" });
    }
  });
});

describe("relativeTime", () => {
  it.each<[number | null, string]>([
    [null, "never"],
    [0, "never"],
    // The present, and a time that rounds to it, is not the future.
    [NOW_S, "just now"],
    [NOW_S + 0.4, "just now"],
    [NOW_S - 30, "just now"],
    [NOW_S + 30, "in under a minute"],
    [NOW_S - 59, "just now"],
    [NOW_S - 60, "1 minute ago"],
    [NOW_S - 90, "2 minutes ago"],
    [NOW_S + 120, "in 2 minutes"],
    [NOW_S - 3600, "1 hour ago"],
    [NOW_S + 5 * 3600, "in 5 hours"],
    [NOW_S - 86_400, "1 day ago"],
    [NOW_S + 86_400, "in 1 day"],
    [NOW_S - 3 * 86_400, "3 days ago"],
  ])("%s reads %s", (seconds, text) => {
    expect(relativeTime(seconds, NOW)).toBe(text);
  });

  // Something that has happened: a little ahead of this computer's clock (another computer's
  // report, a clock set back) is "just now"; far ahead it shows as it is, a wrong clock.
  it.each<[number | null, string]>([
    [null, "never"],
    [NOW_S + 1, "just now"],
    [NOW_S + 59, "just now"],
    [NOW_S + 90, "just now"],
    [NOW_S + 300, "just now"],
    [NOW_S + 301, "in 5 minutes"],
    [NOW_S + 2 * 3600, "in 2 hours"],
    [NOW_S - 90, "2 minutes ago"],
    [NOW_S - 3 * 86_400, "3 days ago"],
  ])("a past event at %s reads %s", (seconds, text) => {
    expect(relativeTimeSince(seconds, NOW)).toBe(text);
  });

  it("reads the same in Vietnamese", () => {
    useLanguageStore.setState({ language: "vi" });
    try {
      expect([relativeTimeSince(NOW_S + 30, NOW), relativeTime(NOW_S, NOW), relativeTime(NOW_S + 30, NOW)]).toEqual(["vừa xong", "vừa xong", "trong chưa đầy một phút"]);
    } finally {
      useLanguageStore.setState({ language: "en" });
    }
  });
});

describe("overdue", () => {
  it.each<[Schedule, number | null]>([
    [{ kind: "manual" }, null],
    [{ kind: "interval", minutes: 15 }, 172_800],
    [{ kind: "interval", minutes: 1440 }, 259_200],
    [{ kind: "interval", minutes: 10_000 }, 1_800_000],
    [{ kind: "daily", hour: 1, minute: 0 }, 259_200],
    [{ kind: "weekly", weekday: 1, hour: 1, minute: 0 }, 864_000],
    [{ kind: "monthly", day: 1, hour: 1, minute: 0 }, 3_456_000],
    [{ kind: "yearly", month: 1, day: 1, hour: 1, minute: 0 }, 32_832_000],
  ])("%j is overdue after %s seconds", (schedule, after) => {
    expect(overdueAfterSeconds(schedule)).toBe(after);
  });

  const daily = target("t1", storage("b"));
  const withSuccess = (ago: number, over: Partial<PlanSummary> = {}) =>
    plan("p", local("/data"), [daily], { targets: [{ target_id: "t1", last_success_at: NOW_S - ago }], ...over });

  it.each<[string, PlanSummary, Target, boolean]>([
    ["a success at the grace is not overdue", withSuccess(259_200), daily, false],
    ["a success past the grace is overdue", withSuccess(259_201), daily, true],
    ["a paused plan never is", withSuccess(999_999, { enabled: false }), daily, false],
    ["a manual destination never is", withSuccess(999_999), target("t1", storage("b"), { kind: "manual" }), false],
    ["a destination that never succeeded counts from the plan's creation", plan("p", local("/d"), [daily], { created_at: NOW_S - 259_201 }), daily, true],
    ["a new plan without success is not yet", plan("p", local("/d"), [daily], { created_at: NOW_S - 100 }), daily, false],
  ])("%s", (_, p, tg, expected) => {
    expect(isTargetOverdue(p, tg, NOW)).toBe(expected);
  });

  it("a plan is overdue when any destination is", () => {
    const manual = target("t2", local("/usb"), { kind: "manual" });
    expect(isOverdue(plan("p", local("/d"), [manual, daily], { created_at: NOW_S - 300_000 }), NOW)).toBe(true);
    expect(isOverdue(plan("p", local("/d"), [manual], { created_at: NOW_S - 300_000 }), NOW)).toBe(false);
  });

  it("targetState gives an empty state for a destination the back end has not recorded", () => {
    expect(targetState(plan("p", local("/d"), [daily]), "t9")).toEqual({
      target_id: "t9", next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked: null,
    });
  });
});

describe("placeContains", () => {
  it.each<[string, Place, Place, boolean]>([
    ["a folder contains a subfolder", local("C:\\Data"), local("C:\\Data\\Sub"), true],
    ["a trailing separator does not matter", local("C:\\Data"), local("C:\\Data\\"), true],
    ["a longer name is not inside", local("C:\\Data"), local("C:\\Database"), false],
    ["slashes count too", local("/srv/data/"), local("/srv/data/x"), true],
    ["several trailing separators are ignored", local("/srv/data//"), local("/srv/data"), true],
    ["an empty path contains every path", local(""), local("/anything"), true],
    ["the comparison is case-sensitive", local("/Data"), local("/data/x"), false],
    ["a parent is not inside its child", local("/srv/data/x"), local("/srv/data"), false],
    ["a prefix contains a deeper prefix", storage("b", "a/"), storage("b", "a/b/"), true],
    ["another bucket never", storage("b", "a/"), storage("c", "a/b/"), false],
    ["another profile never", storage("b", "", "p1"), storage("b", "", "p2"), false],
    ["connection paths ignore their leading slashes", remote("c1", "/share"), remote("c1", "share/x"), true],
    ["another connection never", remote("c1", "/"), remote("c2", "/x"), false],
    ["places of different kinds never", local("/"), storage("b"), false],
  ])("%s", (_, a, b, expected) => {
    expect(placeContains(a, b)).toBe(expected);
  });

  it("samePlace needs containment both ways", () => {
    expect(samePlace(storage("b", "x/"), storage("b", "x"))).toBe(true);
    expect(samePlace(storage("b", "x/"), storage("b", "x/y/"))).toBe(false);
  });
});

describe("hasSecondCopy", () => {
  const cloud = target("t1", storage("backups", "office/"));
  const usb = target("t2", local("/media/usb"));

  it("two destinations in different places back each other up", () => {
    const p = plan("p", local("/data"), [cloud, usb]);
    expect(hasSecondCopy(p, cloud, [p])).toBe(true);
    expect(hasSecondCopy(p, usb, [p])).toBe(true);
  });

  it("two destinations in the same place are no second copy", () => {
    const p = plan("p", local("/data"), [cloud, target("t2", storage("backups", "office"))]);
    expect(hasSecondCopy(p, cloud, [p])).toBe(false);
  });

  it.each<[string, Source, Place, boolean]>([
    ["another plan of a folder inside this source", local("/data/accounts"), local("/mnt/nas"), true],
    ["another plan of a folder holding this source", local("/"), local("/mnt/nas"), true],
    ["another plan of unrelated data", local("/home"), local("/mnt/nas"), false],
    ["another plan that copies this backup onward", storage("backups", "office/2026/"), local("/mnt/nas"), true],
    ["another plan of a different kind of source", db(), local("/mnt/nas"), false],
  ])("%s: %s", (_, otherSource, otherDestination, expected) => {
    const p = plan("p", local("/data"), [cloud]);
    const other = plan("q", otherSource, [target("u1", otherDestination)]);
    expect(hasSecondCopy(p, cloud, [p, other])).toBe(expected);
  });

  it("database plans count as the same data only when the sources are equal in every field", () => {
    const p = plan("p", db({ databases: ["crm"] }), [cloud]);
    const reordered = plan("q", { ...db(), databases: ["crm"] } as Source, [target("u1", local("/nas"))]);
    const other = plan("r", db({ databases: ["erp"] }), [target("u1", local("/nas"))]);
    expect(hasSecondCopy(p, cloud, [p, reordered])).toBe(true);
    expect(hasSecondCopy(p, cloud, [p, other])).toBe(false);
  });

  it("another plan writing to the very same place is no second copy", () => {
    const p = plan("p", local("/data"), [cloud]);
    const other = plan("q", local("/data"), [target("u1", storage("backups", "office/"))]);
    expect(hasSecondCopy(p, cloud, [p, other])).toBe(false);
  });
});

describe("labels", () => {
  it.each<[Place, string]>([
    [local("/srv/data"), "/srv/data"],
    [storage("backups", "office/"), "Main › backups/office/"],
    [storage("backups", "office/", "gone"), "backups/office/"],
    [remote("c1", "//share/x"), "Office NAS: /share/x"],
    [remote("c9", "x"), "Deleted connection: /x"],
  ])("placeLabel %j", (place, text) => {
    expect(placeLabel(place, connections, [{ id: "p1", name: "Main" }])).toBe(text);
  });

  it.each<[Source, string]>([
    [db({ databases: ["crm", "erp"] }), "PostgreSQL · backup@db.lan:5432 · crm, erp"],
    [db({ engine: "sqlserver", windows_auth: true, port: 1433 }), "SQL Server · db.lan:1433 · all databases"],
    [image(), "KVM / libvirt virtual machines · Office NAS · web, mail"],
    [image({ connection_id: "gone" }), "KVM / libvirt virtual machines · Deleted connection · web, mail"],
    [image({ platform: "openstack", auth_url: "https://keystone.example:5000/v3/", machines: ["vm1"] }), "OpenStack instances · keystone.example:5000 · vm1"],
    [image({ platform: "collector", collector_id: "k1", machines: [] }), "Server (Quelt Secure Data Collector) · Rack 2 · all disks"],
    [image({ platform: "collector", collector_id: "k9", machines: ["sda"] }), "Server (Quelt Secure Data Collector) · Unpaired server · sda"],
    [local("/srv"), "This computer · /srv"],
    [remote("c1", "/home"), "SFTP · Office NAS: /home"],
  ])("sourceLabel %j", (source, text) => {
    useCollectorStore.setState({ collectors: [{ id: "k1", name: "Rack 2" } as never] });
    expect(sourceLabel(source, connections, [])).toBe(text);
  });

  it.each<[Source, Partial<Target>, string]>([
    [local("/d"), { engine: "encrypted", retention: { last: 7, daily: 14, weekly: 0, monthly: 12, yearly: 0 } }, "Encrypted snapshots · last 7, 14 daily, 12 monthly"],
    [db(), { keep: 5 }, "Dump files · newest 5 kept"],
    [image(), { keep: 3 }, "qcow2 images · newest 3 kept per machine"],
    [local("/d"), { mode: "mirror" }, "Files as they are · mirror"],
    [local("/d"), {}, "Files as they are · copy"],
  ])("storageLabel %#", (source, over, text) => {
    expect(storageLabel(source, target("t", local("/x"), undefined, over))).toBe(text);
  });

  it.each<[ConnectionKind, string]>([
    [{ type: "sftp", host: "h", port: 22, user: "u", key_file: "/k" }, "u@h:22 · key file"],
    [{ type: "smb", host: "h", port: 445, user: "", domain: "" }, "h:445"],
    [{ type: "ftps", host: "h", port: 990, user: "u", implicit_tls: true }, "u@h:990 · implicit TLS"],
    [{ type: "onedrive", account: "a@x", drive_id: "d", drive_type: "business", drive_name: "Docs", read_only: true }, "a@x · Docs · read-only"],
    [{ type: "google_drive", account: "a@x", read_only: false }, "a@x · My Drive"],
  ])("connectionDetail %j", (kind, text) => {
    expect(connectionDetail(kind)).toBe(text);
  });

  it.each([
    ["", "a", "a"],
    ["/x/y/", "a", "x/y/a"],
  ])("joinPath(%j, %j) = %j", (path, name, joined) => {
    expect(joinPath(path, name)).toBe(joined);
  });
});
