import { describe, expect, it } from "vitest";
import { planInitial } from "../../bucket/import/SaveAsPlanButton";
import { translate, type TFunction } from "../../../lib/i18n";
import {
  addedTarget, choiceOf, guardFiles, initialSpec, guardPercent, keepCount, newSource, newSpec, newTarget, oneLine, parseTime, planBlocker, scheduleOfKind,
  specToSave, targetProblem, withSource, bandwidthChoice, intervalLabel,
} from "./planRules";
import type { ConnectionSummary, PlanSpec, Schedule, Source, Target } from "./shared";

const t: TFunction = (key, values) => translate("en", key, values);

const conn = (id: string, kind: ConnectionSummary["kind"]): ConnectionSummary => ({ id, name: id, kind, created_at: 1, updated_at: 1, has_secret: true, host_key_fingerprints: [] });
const connections = [
  conn("nas", { type: "sftp", host: "nas", port: 22, user: "u", key_file: null, host_keys: "k" }),
  conn("od-ro", { type: "onedrive", account: "a", drive_id: "d", drive_type: "personal", drive_name: "D", read_only: true }),
  conn("od-rw", { type: "onedrive", account: "a", drive_id: "d", drive_type: "personal", drive_name: "D", read_only: false }),
];
const local = (path: string): Source => ({ kind: "local", path });
const db = newSource("postgres", "p1", []);
const spec = (over: Partial<PlanSpec> = {}): PlanSpec => ({ ...newSpec("p1"), name: "Docs", source: local("/data"), ...over });
const target = (over: Partial<Target>): Target => ({ ...newTarget(local("/data"), "p1"), destination: { kind: "storage", profile_id: "p1", bucket: "b", prefix: "" }, ...over });

describe("new plans and destinations", () => {
  it("starts with one destination in the active profile's storage, daily at 02:00, files, copy", () => {
    const s = newSpec("p1");
    expect(s.targets).toHaveLength(1);
    expect(s.targets[0]).toMatchObject({ destination: { kind: "storage", profile_id: "p1", bucket: "", prefix: "" }, schedule: { kind: "daily", hour: 2, minute: 0 }, engine: "files", mode: "copy", keep: 14 });
    expect(s.exclude).toEqual(["*.tmp", "~$*", ".DS_Store", "Thumbs.db", "desktop.ini"]);
    expect(newSpec(null).targets[0]!.destination).toEqual({ kind: "local", path: "" });
  });
  it("adds a second destination on this computer, weekly on Sunday at 23:00", () => {
    expect(addedTarget(local("/x"), "p1", 1)).toMatchObject({ destination: { kind: "local", path: "" }, schedule: { kind: "weekly", weekday: 6, hour: 23, minute: 0 } });
    expect(addedTarget(local("/x"), "p1", 0).destination.kind).toBe("storage");
    expect(newTarget(db, null).engine).toBe("encrypted");
  });
  it("lays a plan prepared on the bucket page over a new destination's defaults, and a saved plan over nothing it lacks", () => {
    const prepared = planInitial({ folder: "/data/site", profileId: "p2", bucket: "b", prefix: "web/", include: ["*.html"], exclude: [], skipExisting: true });
    const s = initialSpec("p1", prepared as unknown as Partial<PlanSpec>);
    expect(s.targets).toHaveLength(1);
    expect(s.targets[0]).toEqual({
      ...newTarget(local("/data/site"), "p1"),
      destination: { kind: "storage", profile_id: "p2", bucket: "b", prefix: "web/" },
      skip_existing: true,
    });
    expect(s).toMatchObject({ name: "site backup", source: local("/data/site"), include: ["*.html"], exclude: [], guard: newSpec("p1").guard });
    const saved = spec({ targets: [target({ id: "t1", engine: "encrypted", schedule: { kind: "weekly", weekday: 1, hour: 5, minute: 30 } })] });
    expect(initialSpec("p1", saved)).toEqual(saved);
  });
  it("maps sources to tiles, a deleted connection to sftp", () => {
    expect(choiceOf({ kind: "connection", connection_id: "od-rw", path: "" }, connections)).toBe("onedrive");
    expect(choiceOf({ kind: "connection", connection_id: "gone", path: "" }, connections)).toBe("sftp");
    expect(choiceOf(db, connections)).toBe("postgres");
    expect(newSource("mongodb", null, [])).toMatchObject({ port: 27017, auth_database: "admin", tls: "prefer" });
    expect(newSource("smb", null, connections)).toMatchObject({ kind: "connection", connection_id: "" });
    expect(newSource("onedrive", null, connections)).toMatchObject({ connection_id: "od-ro" });
  });
});

describe("changing the source", () => {
  const two = spec({ targets: [target({ engine: "files" }), target({ engine: "files", keep: 9 })] });
  it("turns a database source's destinations encrypted, keeps them when going back to a folder, files for a bucket", () => {
    const toDb = withSource(two, db);
    expect(toDb.targets.map((x) => x.engine)).toEqual(["encrypted", "encrypted"]);
    expect(toDb.data_kind).toBe("database");
    const back = withSource(toDb, local("/x"));
    expect(back.targets.map((x) => x.engine)).toEqual(["encrypted", "encrypted"]);
    expect(back.data_kind).toBe("business_data");
    const bucket = withSource(back, newSource("storage", "p1", []));
    expect(bucket.targets.map((x) => x.engine)).toEqual(["files", "files"]);
  });
  it("gives an image source files with 4 kept, and 14 again when leaving it", () => {
    const image = withSource(withSource(two, db), newSource("kvm", null, []));
    expect(image.targets.map((x) => [x.engine, x.keep])).toEqual([["files", 4], ["files", 4]]);
    expect(image.data_kind).toBe("server_image");
    expect(withSource(image, newSource("lvm", null, [])).targets[0]!.keep).toBe(4);
    expect(withSource(image, local("/x")).targets.map((x) => x.keep)).toEqual([14, 14]);
  });
  it("keeps a chosen data kind for file sources", () => {
    expect(withSource(spec({ data_kind: "system_config" }), newSource("storage", "p1", [])).data_kind).toBe("system_config");
  });
});

describe("destination check", () => {
  const cases: [string, Target, Source, string | null][] = [
    ["local without path", target({ destination: { kind: "local", path: "" } }), local("/data"), "Choose the folder on this computer."],
    ["storage without bucket", target({ destination: { kind: "storage", profile_id: "p1", bucket: "", prefix: "" } }), local("/data"), "Choose the storage profile and bucket."],
    ["no connection", target({ destination: { kind: "connection", connection_id: "", path: "" } }), local("/data"), "Choose the connection."],
    ["read-only drive", target({ destination: { kind: "connection", connection_id: "od-ro", path: "x" } }), local("/data"), "This connection was signed in with read-only access, so files cannot be copied into it."],
    ["inside the source", target({ destination: { kind: "local", path: "/data/backup" } }), local("/data"), "The destination is the source folder, or inside it."],
    ["the source inside it", target({ destination: { kind: "local", path: "/" } }), local("/data"), "The destination is the source folder, or inside it."],
    ["a sibling folder", target({ destination: { kind: "local", path: "/database" } }), local("/data"), null],
    ["bucket prefix inside the bucket source", target({ destination: { kind: "storage", profile_id: "p1", bucket: "b", prefix: "a/b/" } }), { kind: "storage", profile_id: "p1", bucket: "b", prefix: "a/" }, "The destination is the source folder, or inside it."],
    ["encrypted with nothing kept", target({ engine: "encrypted", retention: { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 }, destination: { kind: "storage", profile_id: "p1", bucket: "b", prefix: "x/" } }), local("/data"), "Keep at least one snapshot."],
    ["encrypted in a bucket's top level", target({ engine: "encrypted" }), local("/data"), "Choose or add an empty folder in the bucket for the encrypted backup."],
    ["encrypted at a server's top", target({ engine: "encrypted", destination: { kind: "connection", connection_id: "nas", path: "/" } }), local("/data"), "Choose a folder on the server for the encrypted backup."],
    ["encrypted on OneDrive", target({ engine: "encrypted", destination: { kind: "connection", connection_id: "od-rw", path: "b" } }), local("/data"), "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive."],
    ["dumps with none kept", target({ engine: "files", keep: 0, destination: { kind: "local", path: "/bk" } }), db, "Keep at least one copy."],
    ["a complete folder copy", target({}), local("/data"), null],
  ];
  it.each(cases)("%s", (_, x, source, expected) => expect(targetProblem(t, x, source, connections)).toBe(expected));
});

describe("blocker order", () => {
  const secret = { typed: "", saved: false };
  const openstack = { ...newSource("openstack", null, []), auth_url: "https://id", credential_id: "c", machines: ["vm"] } as Source;
  const cases: [string, PlanSpec, { typed: string; saved: boolean }, string | null, string?, number?][] = [
    ["the name first", spec({ name: "  ", source: local("") }), secret, "Give the plan a name.", "name"],
    ["then the source", spec({ source: local(""), targets: [] }), secret, "Choose the folder to back up.", "source"],
    ["a database without user", spec({ source: { ...db, host: "h" } as Source }), secret, "Enter the database user.", "source"],
    ["MongoDB needs no user", spec({ source: { ...newSource("mongodb", null, []), host: "h" } as Source }), secret, "Destination 1: Choose the storage profile and bucket.", "targets", 0],
    ["OpenStack without a secret", spec({ source: openstack }), secret, "Enter the application credential secret.", "source"],
    ["OpenStack with a saved secret", spec({ source: openstack, targets: [] }), { typed: "", saved: true }, "Add a destination.", "targets"],
    ["no destination", spec({ targets: [] }), secret, "Add a destination.", "targets"],
    ["the first destination with a problem", spec({ targets: [target({}), target({ destination: { kind: "local", path: "" } })] }), secret, "Destination 2: Choose the folder on this computer.", "targets", 1],
    ["nothing", spec({ targets: [target({})] }), secret, null],
    ...(() => {
      const vault = { kind: "storage", profile_id: "p1", bucket: "b", prefix: "vault/" } as const;
      const encrypted = target({ engine: "encrypted", destination: vault });
      const inside = "Destination 2: It is inside the encrypted backup of destination 1. Choose a folder outside it.";
      const cases: [string, PlanSpec, { typed: string; saved: boolean }, string | null, string?, number?][] = [
        ["a destination inside another's encrypted backup", spec({ targets: [encrypted, target({ destination: { ...vault, prefix: "vault/data/" } })] }), secret, inside, "targets", 1],
        ["files into the encrypted backup's own folder", spec({ targets: [encrypted, target({ destination: vault })] }), secret, inside, "targets", 1],
        ["a folder beside the encrypted backup", spec({ targets: [encrypted, target({ destination: { ...vault, prefix: "vault-files/" } })] }), secret, null],
        ["files apart from the encrypted backup, listed first", spec({ targets: [target({ destination: { ...vault, prefix: "vault/data/" } }), target({ engine: "encrypted", destination: { ...vault, prefix: "other/" } })] }), secret, null],
      ];
      return cases;
    })(),
  ];
  it.each(cases)("%s", (_, s, sec, text, place, index) => {
    const b = planBlocker(t, s, connections, sec);
    expect(b?.text ?? null).toBe(text);
    if (b) expect([b.place, b.target]).toEqual([place, index]);
  });
});

describe("saving", () => {
  const texts = { exclude: " *.tmp \n\n cache/** ", include: "*.docx\n", useVss: true, secret: "" };
  it("sends trimmed lists for a file source and nothing else", () => {
    const { spec: sent, sourceSecret } = specToSave(spec({ name: "  Docs  ", before_command: "  stop  ", targets: [target({ skip_existing: true })] }), texts);
    expect(sent).toMatchObject({ name: "Docs", exclude: ["*.tmp", "cache/**"], include: ["*.docx"], before_command: "stop", use_vss: false });
    expect(sent.targets[0]!.skip_existing).toBe(true);
    expect(sourceSecret).toBeNull();
  });
  it("drops exclude and include for a database, include and skip for local encrypted", () => {
    expect(specToSave(spec({ source: db }), texts).spec).toMatchObject({ exclude: [], include: [] });
    const enc = specToSave(spec({ targets: [target({ engine: "encrypted", skip_existing: true })] }), texts).spec;
    expect(enc).toMatchObject({ include: [], use_vss: true, exclude: ["*.tmp", "cache/**"] });
    expect(enc.targets[0]!.skip_existing).toBe(false);
    expect(specToSave(spec({ targets: [target({ mode: "mirror", skip_existing: true })] }), texts).spec.targets[0]!.skip_existing).toBe(false);
  });
  it("sends a typed secret only for a source that takes one", () => {
    expect(specToSave(spec({ source: db }), { ...texts, secret: "pw" }).sourceSecret).toBe("pw");
    expect(specToSave(spec({ source: db }), texts).sourceSecret).toBeNull();
    expect(specToSave(spec({ source: { ...db, windows_auth: true } as Source }), { ...texts, secret: "pw" }).sourceSecret).toBeNull();
    expect(specToSave(spec(), { ...texts, secret: "pw" }).sourceSecret).toBeNull();
  });
});

describe("fields", () => {
  it.each([
    ["guard %", guardPercent, [["0", 1], ["", 1], ["250", 100], ["35", 35]]],
    ["guard files", guardFiles, [["0", 1], ["2000000", 1_000_000], ["500", 500]]],
    ["kept copies", keepCount, [["5000", 1000], ["-3", 0], ["x", 0], ["7", 7]]],
  ] as const)("%s", (_, fn, table) => {
    for (const [input, out] of table) expect(fn(input)).toBe(out);
  });
  it("puts the command to run first on one line", () => expect(oneLine("net stop a\r\n\r\nnet start b\nc")).toBe("net stop a net start b c"));
});

describe("schedule editor", () => {
  const cases: [Schedule, Schedule["kind"], Schedule][] = [
    [{ kind: "weekly", weekday: 6, hour: 23, minute: 0 }, "monthly", { kind: "monthly", day: 1, hour: 23, minute: 0 }],
    [{ kind: "manual" }, "daily", { kind: "daily", hour: 2, minute: 0 }],
    [{ kind: "interval", minutes: 30 }, "yearly", { kind: "yearly", month: 1, day: 1, hour: 2, minute: 0 }],
    [{ kind: "daily", hour: 5, minute: 30 }, "interval", { kind: "interval", minutes: 60 }],
    [{ kind: "daily", hour: 5, minute: 30 }, "weekly", { kind: "weekly", weekday: 6, hour: 5, minute: 30 }],
  ];
  it.each(cases)("%j to %s", (from, kind, to) => expect(scheduleOfKind(from, kind)).toEqual(to));
  it("reads times and labels the choices", () => {
    expect([parseTime("07:05"), parseTime("7"), parseTime("25:00")]).toEqual([{ hour: 7, minute: 5 }, null, null]);
    expect([15, 60, 180, 1440].map((m) => intervalLabel(t, m))).toEqual(["15 minutes", "1 hour", "3 hours", "24 hours"]);
    expect([bandwidthChoice(5120), bandwidthChoice(777)]).toEqual([5120, 0]);
  });
});
