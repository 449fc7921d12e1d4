// Pure rules of the connection editor and the folder pickers: the form's defaults, the input a
// test or save sends, the form's first problem, the test's answer and errors as text, new folder
// names.
import type { TFunction } from "../../../lib/i18n";
import type { ConnectionInput, ConnectionKind, ConnectionSummary, ConnectionType, SignInResult } from "./shared";

export const MAX_CONNECTION_NAME = 120;
export const DEFAULT_PORTS: Partial<Record<ConnectionType, number>> = { sftp: 22, smb: 445, ftps: 21 };
export const IMPLICIT_TLS_PORT = 990;
export const TEST_FOLDERS_SHOWN = 8;
export const WEBDAV_VENDORS = ["nextcloud", "owncloud", "sharepoint", "sharepoint-ntlm", "other"] as const;
export const isCloudType = (type: ConnectionType) => type === "onedrive" || type === "google_drive";

/** The connection editor's fields. */
export interface ConnectionForm {
  type: ConnectionType;
  name: string;
  host: string;
  port: string;
  user: string;
  domain: string;
  url: string;
  vendor: string;
  implicitTls: boolean;
  method: "password" | "key";
  keyFile: string;
  secret: string;
  readOnly: boolean;
  driveId: string;
}

export function initialForm(connection: ConnectionSummary | undefined, type: ConnectionType): ConnectionForm {
  const form: ConnectionForm = {
    type: connection?.kind.type ?? type, name: connection?.name ?? "", host: "", port: "22", user: "", domain: "WORKGROUP",
    url: "https://", vendor: "other", implicitTls: false, method: "password", keyFile: "", secret: "", readOnly: true, driveId: "",
  };
  if (!connection) return { ...form, port: String(DEFAULT_PORTS[form.type] ?? 22) };
  const k = connection.kind;
  switch (k.type) {
    case "sftp":
      return { ...form, host: k.host, port: String(k.port), user: k.user, method: k.key_file ? "key" : "password", keyFile: k.key_file ?? "" };
    case "smb":
      return { ...form, host: k.host, port: String(k.port), user: k.user, domain: k.domain };
    case "webdav":
      return { ...form, url: k.url, vendor: k.vendor, user: k.user };
    case "ftps":
      return { ...form, host: k.host, port: String(k.port), user: k.user, implicitTls: k.implicit_tls };
    case "onedrive":
      return { ...form, readOnly: k.read_only, driveId: k.drive_id };
    case "google_drive":
      return { ...form, readOnly: k.read_only, driveId: k.shared_drive_id ?? "" };
  }
}

/** The form after a change of type: that type's default port (kept when it has none). */
export function withType(form: ConnectionForm, type: ConnectionType): ConnectionForm {
  const port = DEFAULT_PORTS[type];
  return { ...form, type, port: port === undefined ? form.port : String(port) };
}

function portOf(form: ConnectionForm): number {
  const n = Number(form.port);
  return Number.isInteger(n) && n > 0 && n <= 65535 ? n : (DEFAULT_PORTS[form.type] ?? 0);
}

function defaultName(form: ConnectionForm, account: string): string {
  switch (form.type) {
    case "webdav":
      return form.url.trim().replace(/^https:\/\//, "").split("/")[0] ?? "";
    case "onedrive":
      return `OneDrive — ${account}`;
    case "google_drive":
      return `Google Drive — ${account}`;
    default:
      return form.host.trim();
  }
}

/** The kind a test or save sends; null when a cloud drive has nothing to send yet. */
export function kindOf(form: ConnectionForm, saved: ConnectionSummary | undefined, signIn: SignInResult | null): ConnectionKind | null {
  const port = portOf(form);
  switch (form.type) {
    case "sftp":
      return { type: "sftp", host: form.host.trim(), port, user: form.user.trim(), key_file: form.method === "key" ? form.keyFile : null };
    case "smb":
      return { type: "smb", host: form.host.trim(), port, user: form.user.trim(), domain: form.domain.trim() };
    case "webdav":
      return { type: "webdav", url: form.url.trim(), vendor: form.vendor, user: form.user.trim() };
    case "ftps":
      return { type: "ftps", host: form.host.trim(), port, user: form.user.trim(), implicit_tls: form.implicitTls };
    case "onedrive": {
      if (!signIn) return saved?.kind.type === "onedrive" ? saved.kind : null;
      const drive = signIn.drives.find((d) => d.id === form.driveId) ?? signIn.drives[0];
      if (!drive) return null;
      return { type: "onedrive", account: signIn.account, read_only: signIn.read_only, drive_id: drive.id, drive_type: drive.drive_type, drive_name: drive.name };
    }
    case "google_drive": {
      if (!signIn) return saved?.kind.type === "google_drive" ? saved.kind : null;
      const drive = signIn.drives.find((d) => d.id === form.driveId);
      const shared = drive && drive.id !== "" ? drive : null;
      return { type: "google_drive", account: signIn.account, read_only: signIn.read_only, shared_drive_id: shared?.id ?? null, shared_drive_name: shared?.name ?? null };
    }
  }
}

export function inputOf(form: ConnectionForm, saved: ConnectionSummary | undefined, signIn: SignInResult | null): ConnectionInput | null {
  const kind = kindOf(form, saved, signIn);
  if (!kind) return null;
  const account = signIn?.account ?? ("account" in kind ? kind.account : "");
  return {
    id: saved?.id ?? null,
    name: form.name.trim() || defaultName(form, account),
    kind,
    secret: form.secret === "" ? null : form.secret,
    sign_in_id: signIn?.sign_in_id ?? null,
  };
}

/** The first problem that keeps the form from being tested or saved, or null. */
export function formProblem(t: TFunction, form: ConnectionForm, saved: ConnectionSummary | undefined, signIn: SignInResult | null): string | null {
  if (isCloudType(form.type)) {
    return signIn || saved?.kind.type === form.type ? null : t("Sign in first.");
  }
  if (form.type === "webdav") {
    const url = form.url.trim();
    if (!url.startsWith("https://") || url.length <= 8) return t("Enter the https:// address.");
  } else if (form.host.trim() === "") {
    return t("Enter the server address.");
  }
  if (form.type !== "smb" && form.user.trim() === "") return t("Enter the user name.");
  const withKey = form.type === "sftp" && form.method === "key";
  if (withKey && form.keyFile === "") return t("Choose the private key file.");
  if (!saved && form.type !== "smb" && !withKey && form.secret === "") return t("Enter the password.");
  return null;
}

export function testResultText(t: TFunction, folders: string[]): string {
  if (folders.length === 0) return t("Connected. No folders at the top level.");
  const shown = folders.slice(0, TEST_FOLDERS_SHOWN).join(", ") + (folders.length > TEST_FOLDERS_SHOWN ? "…" : "");
  return t("Connected. Top-level folders: {folders}", { folders: shown });
}

// The plain sentences the back end puts before an engine's "Opening {place} failed: ...", and
// its texts of a server that is not reached: shown in the page's language, the engine's own
// words after them as they come.
const LEADING_SENTENCES: [string, (t: TFunction) => string][] = [
  ["The server refused the sign-in: check the user name and the password or key.", (t) => t("The server refused the sign-in: check the user name and the password or key.")],
  [
    "The server's host key is not the one recorded when the connection was saved, so no password or key was sent to it. If the server was reinstalled, edit the connection and save it again.",
    (t) => t("The server's host key is not the one recorded when the connection was saved, so no password or key was sent to it. If the server was reinstalled, edit the connection and save it again."),
  ],
  ["The server could not be reached: check its name and port, and the network.", (t) => t("The server could not be reached: check its name and port, and the network.")],
];
const NOT_RESOLVED = /^The server name (.+) does not resolve to an address\. Check the name\.$/s;
const NO_ANSWER = /^The server (.+) did not answer on port (\d+)\. Check the name and the port, and that the server is running\.$/s;

/** A connection test's or folder listing's error in the page's language where the back end's words are known. */
export function connectionErrorText(t: TFunction, text: string): string {
  const unresolved = NOT_RESOLVED.exec(text);
  if (unresolved) return t("The server name {host} does not resolve to an address. Check the name.", { host: unresolved[1] });
  const silent = NO_ANSWER.exec(text);
  if (silent) return t("The server {host} did not answer on port {port}. Check the name and the port, and that the server is running.", { host: silent[1], port: silent[2] });
  for (const [english, translated] of LEADING_SENTENCES) {
    if (text.startsWith(`${english} `)) return `${translated(t)} ${text.slice(english.length + 1)}`;
  }
  return text;
}

/** A new folder's name as typed: trimmed, without outer "/"; null when a segment is empty, "." or "..". */
export function newFolderName(text: string): string | null {
  const name = text.trim().replace(/^\/+|\/+$/g, "");
  if (name === "") return null;
  return name.split("/").some((s) => s === "" || s === "." || s === "..") ? null : name;
}

/** The folders an encrypted backup keeps beside its config file. */
export const ENCRYPTED_BACKUP_FOLDERS = ["data", "index", "keys", "snapshots"] as const;
/** Whether the folders listed in a folder are the inside of an encrypted backup: all of its folders are there. */
export const isEncryptedBackupListing = (names: readonly string[]): boolean => ENCRYPTED_BACKUP_FOLDERS.every((n) => names.includes(n));

/** The folders of a bucket listing as names under the prefix, without the archive folder. */
export function bucketFolderNames(prefix: string, folders: string[]): { prefix: string; name: string }[] {
  return folders
    .filter((f) => !f.endsWith(".quelt-archive/"))
    .map((f) => ({ prefix: f, name: f.slice(f.startsWith(prefix) ? prefix.length : 0).replace(/\/$/, "") }));
}

/** The breadcrumb of a "/"-separated path: one entry per segment with the path up to it. */
export function pathSegments(path: string, trailingSlash: boolean): { name: string; path: string }[] {
  const parts = path.split("/").filter((s) => s !== "");
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join("/") + (trailingSlash ? "/" : "") }));
}
