import { describe, expect, it } from "vitest";
import { translate, type TFunction } from "../../../lib/i18n";
import {
  caFileValid, canListMachines, diskLabel, diskTicked, excludeLines, fingerprintValid, isSudoRefusal, newImageSource, pairingCodeInput, pairingCodeValid, partitionLine, portValid,
  collectorInstallSudoCommands, shownProblems, sizeText, sudoCommands, sudoUser, toggleDisk, type CollectorInfo, type DiskView, type PartitionView,
} from "./imageRules";
import type { CollectorEntry, ConnectionSummary } from "./shared";

const t: TFunction = (key, values) => translate("en", key, values);
const conn = (id: string, type: "sftp" | "smb"): ConnectionSummary => ({
  id, name: id, created_at: 1, updated_at: 1, has_secret: true, host_key_fingerprints: [],
  kind: type === "sftp" ? { type, host: "h", port: 22, user: "root", key_file: null, host_keys: "k" } : { type, host: "h", port: 445, user: "u", domain: "W", share: "s" },
} as ConnectionSummary);
const collector = { id: "c1", name: "erp", host: "10.0.0.5", port: 19644, fingerprint: "", os: "linux", os_name: "Debian 12", version: "1.0", paired_at: 1, connection_id: "", plans: [] } as CollectorEntry;
const disk = (id: string, supported = true, over: Partial<DiskView> = {}): DiskView => ({ id, model: "", size: 1e9, table: "gpt", supported, reason: "", partitions: [], ...over });
const part = (over: Partial<PartitionView>): PartitionView => ({ number: 1, start: 0, size: 5e8, fs: "ext4", mount: "/", used: null, method: "snapshot", reason: "", volumes: [], ...over });

describe("image sources", () => {
  it("start with the platform's defaults", () => {
    const connections = [conn("share", "smb"), conn("host", "sftp")];
    expect(newImageSource("kvm", connections, [collector])).toMatchObject({ connection_id: "host", temp_dir: "/var/tmp/quelt-data", sudo: true, snapshot_size: "10G", collector_id: "" });
    expect(newImageSource("openstack", connections, [])).toMatchObject({ connection_id: "", temp_dir: "/var/tmp/quelt-data", sudo: true });
    expect(newImageSource("collector", connections, [collector])).toMatchObject({ collector_id: "c1", connection_id: "", temp_dir: "", sudo: false, snapshot_size: "", machines: [], exclude: [] });
    expect(newImageSource("collector", connections, []).collector_id).toBe("");
  });
  it("list machines only with what the platform needs, and never twice at once", () => {
    const os = { ...newImageSource("openstack", [], []), auth_url: "https://k:5000/v3", credential_id: "id" };
    expect(canListMachines(os, { typed: "", saved: false }, false)).toBe(false);
    expect(canListMachines(os, { typed: "s", saved: false }, false)).toBe(true);
    expect(canListMachines(os, { typed: "", saved: true }, false)).toBe(true);
    expect(canListMachines({ ...os, credential_id: "" }, { typed: "s", saved: false }, false)).toBe(false);
    expect(canListMachines(newImageSource("lvm", [conn("host", "sftp")], []), { typed: "", saved: false }, false)).toBe(true);
    expect(canListMachines(newImageSource("lvm", [conn("host", "sftp")], []), { typed: "", saved: false }, true)).toBe(false);
    expect(canListMachines(newImageSource("kvm", [], []), { typed: "", saved: false }, false)).toBe(false);
    // Trust that cannot be right is mended before anything is sent.
    expect(canListMachines({ ...os, tls_fingerprint: "AB:CD" }, { typed: "s", saved: false }, false)).toBe(false);
    expect(canListMachines({ ...os, tls_ca_file: "ca.pem" }, { typed: "s", saved: false }, false)).toBe(false);
    expect(canListMachines({ ...os, tls_ca_file: "/etc/ssl/ca.pem", tls_fingerprint: "ab".repeat(32) }, { typed: "s", saved: false }, false)).toBe(true);
  });
  it.each([
    ["", true], [" /etc/ssl/certs/openstack-ca.pem ", true], ["/home/me/My CA.pem", true], ["ca.pem", false], ["~/ca.pem", false], ["C:\\ca.pem", false],
  ])("CA file %j valid: %s", (text, ok) => expect(caFileValid(text)).toBe(ok));
  it.each([
    ["", true],
    ["ab".repeat(32), true],
    [Array(32).fill("AB").join(":"), true],
    [` ${"0f".repeat(32)} `, true],
    ["ab".repeat(31) + "a", false],
    ["ab".repeat(32) + "a", false],
    ["zz".repeat(32), false],
    ["SHA256:" + "ab".repeat(32), false],
  ])("fingerprint %j valid: %s", (text, ok) => expect(fingerprintValid(text)).toBe(ok));
});

describe("ports, pairing codes and sizes", () => {
  it.each([
    ["19644", true], ["1024", true], ["65535", true], ["1023", false], ["65536", false], ["", false], ["80a", false],
  ])("port %s valid: %s", (port, ok) => expect(portValid(port)).toBe(ok));
  it.each([
    ["ABCD-EFGH-JKLM-NPQR", true], ["ABCD EFGH JKLM NPQR", true], ["abcdefghjklmnpqr", true], ["ABCD-EFGH-JKLM-NPQ", false], ["ABCD-EFGH-JKLM-NPQRS", false],
  ])("pairing code %s valid: %s", (code, ok) => expect(pairingCodeValid(code)).toBe(ok));
  it("upper-cases a typed code and keeps at most 24 characters", () => {
    expect(pairingCodeInput("abcd-efgh")).toBe("ABCD-EFGH");
    expect(pairingCodeInput("a".repeat(30))).toHaveLength(24);
  });
  it.each([
    [2_000_000_000_000, "2.0 TB"], [1_500_000_000, "1.5 GB"], [999_400_000, "999 MB"], [999_600_000, "1000 MB"], [0, "0 MB"], [-5, "0 MB"],
  ])("%d bytes read %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe("the sudo hint", () => {
  it.each([
    ["deploy is not in the sudoers file. This incident will be reported.", true],
    ["Sorry, user deploy is not allowed to execute '/usr/bin/virsh' as root", true],
    ["Sorry, user deploy may not run sudo on kvm01.", true],
    ["sudo: a password is required", true],
    ["sudo: 3 incorrect password attempts", true],
    ["sudo: a terminal is required to read the password", true],
    ["SUDO: A PASSWORD IS REQUIRED", true],
    ["connect to host 10.0.0.5 port 22: Connection refused", false],
    ["deploy is not allowed to log in", false],
  ])("%s counts as a refusal: %s", (error, refused) => expect(isSudoRefusal(error)).toBe(refused));
  it("quotes a plain user name and puts USER in place of any other", () => {
    expect(sudoUser("deploy.ops-1")).toBe("deploy.ops-1");
    expect(sudoUser("_svc")).toBe("_svc");
    for (const odd of ["john smith", "1admin", "", "x';rm -rf /;'", "a$b"]) expect(sudoUser(odd)).toBe("USER");
  });
  it.each([
    // Every account of the server.
    ["ALL", "USER"],
    // Read as aliases, which may stand for every account.
    ["ADMINS", "USER"],
    ["OPS_2", "USER"],
    ["_SVC", "USER"],
    ["DEPLOY.OPS", "USER"],
    // Line keywords, not users.
    ["Defaults", "USER"],
    ["User_Alias", "USER"],
    // Plain names that only share letters with them stay.
    ["all", "all"],
    ["Alice", "Alice"],
    ["allUsers", "allUsers"],
    ["defaults", "defaults"],
  ])("the sudo rule for %s names %s", (user, shown) => {
    expect(sudoUser(user)).toBe(shown);
    expect(sudoCommands(user, "lvm")[1]).toMatch(new RegExp(`^echo '${shown} ALL=\\(root\\) NOPASSWD: `));
    expect(collectorInstallSudoCommands(user)[1]).toMatch(new RegExp(`^echo '${shown} ALL=\\(ALL\\) NOPASSWD: ALL'`));
  });
  it.each([
    ["kvm", "deploy", "deploy ALL=(root) NOPASSWD: /usr/bin/virsh, /usr/bin/qemu-img, /usr/bin/chown, /usr/bin/rm, /usr/bin/true"],
    ["lvm", "deploy", "deploy ALL=(root) NOPASSWD: /usr/sbin/lvs, /usr/sbin/lvcreate, /usr/sbin/lvremove, /usr/bin/qemu-img, /usr/bin/dd, /usr/bin/chown, /usr/bin/rm, /usr/bin/true"],
    ["kvm", "john smith", "USER ALL=(root) NOPASSWD: /usr/bin/virsh, /usr/bin/qemu-img, /usr/bin/chown, /usr/bin/rm, /usr/bin/true"],
  ] as const)("a %s server lets %s run only the image steps' programs, in a file of the platform's own", (platform, user, rule) => {
    expect(sudoCommands(user, platform)).toEqual([
      "su -",
      `echo '${rule}' > /etc/sudoers.d/quelt-data-${platform}`,
      `chmod 440 /etc/sudoers.d/quelt-data-${platform} && visudo -cf /etc/sudoers.d/quelt-data-${platform}`,
      "exit",
    ]);
    expect(sudoCommands(user, platform).join("\n")).not.toMatch(/NOPASSWD: ALL|ALL$/);
  });
  it("gives the collector's installer, which sets up a service, the whole of sudo once", () => {
    expect(collectorInstallSudoCommands("deploy")[1]).toBe("echo 'deploy ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/quelt-data");
  });
});

describe("the collector's disks", () => {
  const disks = [disk("sda"), disk("sdb"), disk("sdc", false, { reason: "dynamic disk" })];
  it("ticks every supported disk while the choice is empty, and only the chosen ones after", () => {
    expect(disks.map((d) => diskTicked([], d))).toEqual([true, true, false]);
    expect(disks.map((d) => diskTicked(["sdb"], d))).toEqual([false, true, false]);
    expect(diskTicked(["sdc"], disks[2]!)).toBe(false);
  });
  it("stores the others when one is unticked, and an empty choice when all supported ones are ticked again", () => {
    expect(toggleDisk([], disks, "sda")).toEqual(["sdb"]);
    expect(toggleDisk(["sdb"], disks, "sda")).toEqual([]);
    expect(toggleDisk(["sdb"], disks, "sdb")).toEqual([]);
  });
  it("labels disks and partitions, dropping empty parts", () => {
    expect(diskLabel(disk("sda", true, { size: 2e12, model: "Samsung" }))).toBe("sda · 2.0 TB · GPT · Samsung");
    expect(diskLabel(disk("vda", true, { table: "none" }))).toBe("vda · 1.0 GB");
    expect(partitionLine(t, part({ volumes: ["vg0/root", "vg0/home"] }))).toBe("#1 · ext4 · / · 500 MB · LVM snapshot · vg0/root, vg0/home");
    expect(partitionLine(t, part({ number: null, fs: "", mount: "", method: "none", reason: "encrypted" }))).toBe("whole disk · no file system · 500 MB · encrypted");
    expect(partitionLine(t, part({ method: "clone", used: 2e8, mount: "/srv" }))).toBe("#1 · ext4 · /srv · 500 MB · copied file by file · 200 MB used");
    expect(partitionLine(t, part({ method: "zfs" }))).toContain("not supported");
  });
  it("shows the problems that no disk's reason already tells", () => {
    const info = { disks, problems: ["sdc: dynamic disk", "Work folder is nearly full"] } as CollectorInfo;
    expect(shownProblems(info)).toEqual(["Work folder is nearly full"]);
  });
  it("keeps the typed folders' non-empty lines, trimmed", () => {
    expect(excludeLines(" /var/cache \r\n\n/tmp\n  ")).toEqual(["/var/cache", "/tmp"]);
  });
});
