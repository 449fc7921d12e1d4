// Pure rules of the server-image forms and the collector dialogs: the collector's records as its
// commands answer them, ports and pairing codes, sizes, the sudo refusal and its hint, the disk
// choice of a collector source and the texts of disks and partitions.
import type { TFunction } from "../../../lib/i18n";
import type { CollectorEntry, ConnectionSummary, ImagePlatform, ImageSource } from "./shared";

/** The collector's own port unless the user picks another. */
export const COLLECTOR_PORT = 19644;
export const MIN_COLLECTOR_PORT = 1024;
export const MAX_COLLECTOR_PORT = 65535;
export const PAIRING_CODE_CHARS = 16;
/** The pairing-code field takes at most this many characters (the code with its hyphens). */
export const MAX_PAIRING_INPUT = 24;
export const DEFAULT_TEMP_DIR = "/var/tmp/quelt-data";
export const DEFAULT_SNAPSHOT_SIZE = "10G";
export const SUDOERS_FILE = "/etc/sudoers.d/quelt-data";

export interface PartitionView {
  number: number | null;
  start: number;
  size: number;
  fs: string;
  mount: string;
  used: number | null;
  method: string;
  reason: string;
  volumes: string[];
}

export interface DiskView {
  id: string;
  model: string;
  size: number;
  table: string;
  supported: boolean;
  reason: string;
  partitions: PartitionView[];
}

export interface ConfigView {
  port: number;
  listen: string;
  cpu_percent: number;
  memory_mb: number;
  min_free_percent: number;
  work_dir: string;
}

export interface CollectorInfo {
  os: string;
  os_name: string;
  arch: string;
  disks: DiskView[];
  config: ConfigView;
  work_free: number;
  problems: string[];
}

export interface CollectorCheck {
  ok: boolean;
  problems: string[];
  work_needed: number;
}

export interface PairOutcome {
  link: CollectorEntry;
  info?: CollectorInfo | null;
  warning?: string | null;
  notes: string[];
}

export interface CollectorInstallers {
  linux: string;
  windows: string;
}

/** One item of `sync_list_machines`: a virtual machine, a volume or an instance. */
export interface ImageMachine {
  name: string;
  detail: string;
}

/** An image source of that platform with its defaults. */
export function newImageSource(platform: ImagePlatform, connections: ConnectionSummary[], collectors: CollectorEntry[]): ImageSource {
  const blank: ImageSource = {
    kind: "image", platform, connection_id: "", machines: [], temp_dir: "", sudo: false, snapshot_size: "",
    auth_url: "", credential_id: "", region: "", tls_insecure: false, tls_ca_file: "", tls_fingerprint: "", collector_id: "", exclude: [],
  };
  if (platform === "collector") return { ...blank, collector_id: collectors[0]?.id ?? "" };
  const sftp = platform === "openstack" ? "" : (connections.find((c) => c.kind.type === "sftp")?.id ?? "");
  return { ...blank, connection_id: sftp, temp_dir: DEFAULT_TEMP_DIR, sudo: true, snapshot_size: DEFAULT_SNAPSHOT_SIZE };
}

export function portValid(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= MIN_COLLECTOR_PORT && n <= MAX_COLLECTOR_PORT;
}

/** A pairing code counts its characters without blanks and hyphens. */
export const pairingCodeValid = (code: string) => code.replace(/[\s-]/g, "").length === PAIRING_CODE_CHARS;

/** What the pairing-code field keeps of a keystroke: upper case, at most 24 characters. */
export const pairingCodeInput = (text: string) => text.toUpperCase().slice(0, MAX_PAIRING_INPUT);

/** A number field's text: digits only. */
export const digitsOnly = (text: string) => text.replace(/\D/g, "");

/** Decimal units: TB and GB with one decimal, else whole megabytes. */
export function sizeText(bytes: number): string {
  if (bytes >= 1e12) return `${(bytes / 1e12).toFixed(1)} TB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.max(0, Math.round(bytes / 1e6))} MB`;
}

const SUDO_REFUSALS = [
  /is not in the sudoers file/i,
  /is not allowed to.*(execute|run sudo)/is,
  /may not run sudo/i,
  /a password is required/i,
  /incorrect password attempt/i,
  /a terminal is required/i,
];

/** Whether an error text is sudo refusing the account. */
export const isSudoRefusal = (error: string) => SUDO_REFUSALS.some((r) => r.test(error));

/**
 * Words sudoers reads as something other than a user at the head of a rule: ALL (every
 * account), the line keywords, and any name without a lower-case letter, which it reads as an
 * alias (an alias of that name may stand for every account).
 */
const SUDOERS_RESERVED = new Set(["ALL", "Defaults", "User_Alias", "Runas_Alias", "Host_Alias", "Cmnd_Alias", "Cmd_Alias"]);

/** The account name the sudo commands may quote: a plain user name, else the word USER. */
export function sudoUser(user: string): string {
  const plain = /^[A-Za-z_][A-Za-z0-9_.-]*$/.test(user) && /[a-z]/.test(user) && !SUDOERS_RESERVED.has(user);
  return plain ? user : "USER";
}

/**
 * The programs an image step of the platform runs through sudo, as Debian installs them: virsh
 * for the machines and their snapshots, the LVM tools for the volumes' snapshots, qemu-img to
 * pack, dd to stream a volume here, chown to hand the images to the account, rm to clean up,
 * and true, by which the step asks whether sudo wants a password.
 */
export const SUDO_PROGRAMS: Record<"kvm" | "lvm", string[]> = {
  kvm: ["/usr/bin/virsh", "/usr/bin/qemu-img", "/usr/bin/chown", "/usr/bin/rm", "/usr/bin/true"],
  lvm: ["/usr/sbin/lvs", "/usr/sbin/lvcreate", "/usr/sbin/lvremove", "/usr/bin/qemu-img", "/usr/bin/dd", "/usr/bin/chown", "/usr/bin/rm", "/usr/bin/true"],
};

const sudoersLines = (rule: string, file = SUDOERS_FILE) => ["su -", `echo '${rule}' > ${file}`, `chmod 440 ${file} && visudo -cf ${file}`, "exit"];

/**
 * The four lines (run as root on the server) that let the account run, without a password, only
 * the programs the platform's image steps run. Each platform's rule has a file of its own
 * ("/etc/sudoers.d/quelt-data-kvm", "-lvm"), so that following the hint for a second platform on
 * the same server keeps what the first one granted.
 */
export function sudoCommands(user: string, platform: "kvm" | "lvm"): string[] {
  return sudoersLines(`${sudoUser(user)} ALL=(root) NOPASSWD: ${SUDO_PROGRAMS[platform].join(", ")}`, `${SUDOERS_FILE}-${platform}`);
}

/**
 * The lines for installing the collector over SSH: its installer, copied to a new temporary
 * folder each time, sets up a system service, which takes root's whole power once.
 */
export function collectorInstallSudoCommands(user: string): string[] {
  return sudoersLines(`${sudoUser(user)} ALL=(ALL) NOPASSWD: ALL`);
}

/** The SSH user of an SFTP connection, or empty. */
export function connectionUser(connections: ConnectionSummary[], id: string): string {
  const kind = connections.find((c) => c.id === id)?.kind;
  return kind?.type === "sftp" ? kind.user : "";
}

const supportedIds = (disks: DiskView[]) => disks.filter((d) => d.supported).map((d) => d.id);

/** An empty choice means every supported disk. */
export function diskTicked(machines: string[], disk: DiskView): boolean {
  if (!disk.supported) return false;
  return machines.length === 0 || machines.includes(disk.id);
}

/** The choice after toggling a supported disk: empty again when it is exactly every supported disk. */
export function toggleDisk(machines: string[], disks: DiskView[], id: string): string[] {
  const supported = supportedIds(disks);
  const from = machines.length === 0 ? supported : machines;
  const next = from.includes(id) ? from.filter((m) => m !== id) : [...from, id];
  const all = next.length === supported.length && supported.every((s) => next.includes(s));
  return all ? [] : next;
}

const joined = (parts: (string | null | undefined | false)[]) => parts.filter((p): p is string => !!p).join(" · ");

export function diskLabel(disk: DiskView): string {
  return joined([disk.id, sizeText(disk.size), disk.table && disk.table !== "none" ? disk.table.toUpperCase() : "", disk.model]);
}

export function methodText(t: TFunction, method: string): string {
  switch (method) {
    case "clone":
      return t("copied file by file");
    case "snapshot":
      return t("LVM snapshot");
    case "vss":
      return t("VSS snapshot");
    case "stable":
      return t("read until two reads match");
    case "header":
      return t("swap: header only");
    case "raw":
      return t("read as it is");
    default:
      return t("not supported");
  }
}

export function partitionLine(t: TFunction, p: PartitionView): string {
  return joined([
    p.number != null ? `#${p.number}` : t("whole disk"),
    p.fs || t("no file system"),
    p.mount,
    sizeText(p.size),
    p.method === "none" ? p.reason : methodText(t, p.method),
    p.method === "clone" && p.used != null ? t("{used} used", { used: sizeText(p.used) }) : "",
    p.volumes.join(", "),
  ]);
}

/** The info's problems that no disk's reason already tells. */
export function shownProblems(info: CollectorInfo): string[] {
  const reasons = info.disks.map((d) => d.reason).filter((r) => r !== "");
  return info.problems.filter((p) => !reasons.some((r) => p.includes(r)));
}

export const usesSnapshots = (info: CollectorInfo) => info.disks.some((d) => d.partitions.some((p) => p.method === "snapshot"));

/** The folders left out: the lines typed, trimmed, blank ones dropped. */
export const excludeLines = (text: string) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");

/** The help line of a chosen collector: host:port, then its system when known. */
export const collectorHelp = (c: CollectorEntry) => `${c.host}:${c.port}${c.os_name ? ` · ${c.os_name}` : ""}`;

/** The line under a pairing's outcome: system, architecture, disks and port. */
export function outcomeInfoLine(t: TFunction, info: CollectorInfo): string {
  return joined([info.os_name, info.arch, t("{count} disk(s)", { count: info.disks.length }), t("port {port}", { port: info.config.port })]);
}

/** The settings dialog's caption: address, system and the collector's version. */
export function collectorCaption(c: CollectorEntry): string {
  return joined([`${c.host}:${c.port}`, c.os_name, `Quelt Secure Data Collector${c.version ? ` ${c.version}` : ""}`]);
}

/** What a list of machines says in the form's status line. */
export function listedText(t: TFunction, platform: ImagePlatform, count: number): string {
  if (platform === "lvm" && count === 0) return "";
  return t("{count} found; pick them above", { count });
}

/** An OpenStack CA file: empty, or a full path on this computer. */
export const caFileValid = (text: string) => text.trim() === "" || text.trim().startsWith("/");

/** A pinned certificate fingerprint: empty, or 64 hexadecimal digits (SHA-256) with any colons. */
export const fingerprintValid = (text: string) => text.trim() === "" || /^[0-9A-Fa-f]{64}$/.test(text.trim().replace(/:/g, ""));

/** Whether "List …" may be pressed. */
export function canListMachines(source: ImageSource, secret: { typed: string; saved: boolean }, listing: boolean): boolean {
  if (listing) return false;
  if (source.platform === "openstack") {
    const trusted = caFileValid(source.tls_ca_file) && fingerprintValid(source.tls_fingerprint);
    return source.auth_url.trim() !== "" && source.credential_id.trim() !== "" && (secret.typed !== "" || secret.saved) && trusted;
  }
  return source.connection_id !== "";
}
