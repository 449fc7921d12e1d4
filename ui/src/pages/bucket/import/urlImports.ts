// The rules of a URL import: the link check, the entry check and the parser of pasted links,
// CSV and JSON manifests. Every problem comes back as a translated text.
import { t } from "../../../lib/i18n";

export const MAX_URL_IMPORTS = 500;
export const MAX_MANIFEST_BYTES = 2_097_152;
export const DEFAULT_URL_LIMIT = 53_687_091_200;
export const DEFAULT_ATTEMPTS = 3;
export const MAX_URL_LENGTH = 16_384;
export const MAX_PATH_BYTES = 1_024;
export const MAX_SIZE_LIMIT = 5 * 2 ** 40;
export const MAX_HEADERS = 20;
export const MAX_HEADER_VALUE = 8_192;

/** One import as `queue_url_imports` takes it. */
export interface ImportEntry {
  url: string;
  path: string;
  headers: Record<string, string>;
  replace: boolean;
  sha256: string | null;
  max_bytes: number;
  max_attempts: number;
}

export type ManifestKind = "text" | "csv" | "json";

/** Thrown by the parser; its message is already translated. */
export class ImportParseError extends Error {}
const fail = (message: string): never => {
  throw new ImportParseError(message);
};

export const utf8Length = (s: string) => new TextEncoder().encode(s).length;
const CONTROL_OR_SPACE = /[\u0000-\u0020\u007f]/;
const CONTROL = /[\u0000-\u001f\u007f]/;

/** An empty text for a usable http(s) link, else the first problem. */
export function validateHttpUrl(text: string): string {
  if (text.length > MAX_URL_LENGTH || CONTROL_OR_SPACE.test(text)) return t("URL contains whitespace/control characters or is too long.");
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return t("Enter a valid absolute HTTP or HTTPS URL.");
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username !== "" || url.password !== "")
    return t("Use an HTTP or HTTPS URL without embedded credentials.");
  // No white space is left, so any "#" starts a fragment (an empty one included).
  if (text.includes("#")) return t("Remove the URL fragment.");
  return "";
}

/** The link's last path segment, percent-decoded; empty when the link or the decoding fails. */
export function defaultPathOf(url: string): string {
  try {
    const segment = new URL(url).pathname.split("/").pop() ?? "";
    return decodeURIComponent(segment);
  } catch {
    return "";
  }
}

const TOKEN = /^[!#$%&'*+.^_|~`0-9A-Za-z-]+$/;
const RESERVED_HEADERS = new Set([
  "host", "connection", "content-length", "transfer-encoding", "range", "if-range", "accept-encoding",
  "proxy-authorization", "proxy-connection", "cookie", "upgrade", "te", "trailer",
]);

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v) && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);

/** The check of a relative destination path (without the prefix); an empty text when it is usable. */
export function validateImportPath(path: string): string {
  if (path === "" || path.includes("\\") || CONTROL.test(path) || path.split("/").some((s) => s === "" || s === "." || s === ".."))
    return t("Enter a relative filename/path without empty or dot segments.");
  if (utf8Length(path) > MAX_PATH_BYTES) return t("Destination path exceeds 1,024 bytes.");
  return "";
}

/** An empty text for an entry the queue will take, else the first problem. */
export function validateImport(entry: ImportEntry): string {
  const attempts = entry.max_attempts;
  if (!Number.isInteger(attempts) || attempts < 1 || attempts > 5) return t("Download attempts must be between 1 and 5.");
  const url = validateHttpUrl(entry.url);
  if (url) return url;
  const path = validateImportPath(entry.path);
  if (path) return path;
  if (!Number.isSafeInteger(entry.max_bytes) || entry.max_bytes < 1 || entry.max_bytes > MAX_SIZE_LIMIT)
    return t("Size limit must be between 1 byte and 5 TiB.");
  if (entry.sha256 !== null && entry.sha256 !== undefined && !/^[0-9a-fA-F]{64}$/.test(entry.sha256))
    return t("SHA-256 must contain 64 hexadecimal characters.");
  return validateHeaders(entry.headers);
}

export function validateHeaders(headers: unknown): string {
  if (!isPlainObject(headers) || Object.keys(headers).length > MAX_HEADERS) return t("Headers must be an object with at most 20 entries.");
  const seen = new Set<string>();
  for (const [name, value] of Object.entries(headers)) {
    const lower = name.toLowerCase();
    if (!TOKEN.test(name) || seen.has(lower) || typeof value !== "string" || /[\r\n\0]/.test(value) || value.length > MAX_HEADER_VALUE)
      return t("Invalid or duplicate source header.");
    seen.add(lower);
    if (RESERVED_HEADERS.has(lower)) return t("A source header is reserved by the downloader.");
  }
  return "";
}

/** Splits CSV text into rows of cells; rows whose cells are all empty are left out. */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false; // inside a quoted field
  let closed = false; // a quoted field ended; only a separator may follow
  const endCell = () => {
    row.push(cell);
    cell = "";
    closed = false;
  };
  const endRow = () => {
    endCell();
    if (row.some((c) => c !== "")) rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted) {
      if (c !== '"') cell += c;
      else if (text[i + 1] === '"') {
        cell += '"';
        i++;
      } else {
        quoted = false;
        closed = true;
      }
      continue;
    }
    if (c === ",") endCell();
    else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      endRow();
    } else if (closed) fail(t("Malformed CSV quoting."));
    else if (c === '"') {
      if (cell !== "") fail(t("Malformed CSV quoting."));
      quoted = true;
    } else cell += c;
  }
  if (quoted) fail(t("CSV has an unclosed quoted field."));
  if (cell !== "" || row.length > 0 || closed) endRow();
  return rows;
}

const FIELDS = ["url", "path", "headers", "replace", "sha256", "max_bytes", "max_attempts"];
const OPTIONAL_CELLS = new Set(["path", "sha256", "headers", "replace", "max_bytes", "max_attempts"]);

function csvEntries(text: string): unknown[] {
  const [header, ...rows] = parseCsv(text);
  const names = (header ?? []).map((n) => n.trim());
  if (!names.includes("url") || new Set(names).size !== names.length) fail(t("CSV requires a unique url column."));
  return rows.map((cells, index) => {
    if (cells.length !== names.length) fail(t("CSV row {row} has the wrong number of columns.", { row: index + 2 }));
    const entry: Record<string, unknown> = {};
    names.forEach((name, i) => {
      const cell = cells[i]!;
      if (OPTIONAL_CELLS.has(name) && cell.trim() === "") return;
      if (name === "headers") {
        try {
          entry.headers = JSON.parse(cell);
        } catch {
          fail(t("Headers must be a valid JSON object."));
        }
      } else if (name === "replace") {
        const v = cell.trim().toLowerCase();
        if (v !== "true" && v !== "false") fail(t("CSV replace must be true or false."));
        entry.replace = v === "true";
      } else if (name === "max_bytes" || name === "max_attempts") entry[name] = Number(cell.trim());
      else entry[name] = cell;
    });
    return entry;
  });
}

function normalise(raw: unknown): ImportEntry {
  const item = typeof raw === "string" ? { url: raw } : raw;
  if (!isPlainObject(item)) return fail(t("Each entry must be a URL string or an object."));
  if (Object.keys(item).some((k) => !FIELDS.includes(k)))
    fail(t("Unknown import field. Use url, path, headers, replace, sha256, max_bytes or max_attempts."));
  if (typeof item.url !== "string" || ("path" in item && typeof item.path !== "string")) fail(t("URL and destination path must be text."));
  if ("replace" in item && typeof item.replace !== "boolean") fail(t("replace must be true or false."));
  if ("sha256" in item && item.sha256 !== null && typeof item.sha256 !== "string") fail(t("sha256 must be text."));
  const url = (item.url as string).trim();
  return {
    url,
    path: "path" in item ? (item.path as string) : defaultPathOf(url),
    headers: "headers" in item ? (item.headers as Record<string, string>) : {},
    replace: "replace" in item ? (item.replace as boolean) : false,
    sha256: "sha256" in item ? (item.sha256 as string | null) : null,
    max_bytes: "max_bytes" in item ? (item.max_bytes as number) : DEFAULT_URL_LIMIT,
    max_attempts: "max_attempts" in item ? (item.max_attempts as number) : DEFAULT_ATTEMPTS,
  };
}

/** Reads pasted links ("text"), a CSV or a JSON manifest into entries; throws `ImportParseError`. */
export function parseUrlImports(input: string, kind: ManifestKind): ImportEntry[] {
  if (utf8Length(input) > MAX_MANIFEST_BYTES) fail(t("Import file exceeds 2 MiB."));
  const text = input.startsWith("\ufeff") ? input.slice(1) : input;
  let raw: unknown[];
  if (kind === "json") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
    if (!Array.isArray(parsed)) fail(t("JSON must be an array of URLs or file objects."));
    raw = parsed as unknown[];
  } else if (kind === "csv") raw = csvEntries(text);
  else raw = text.split(/\r\n|\r|\n/).map((l) => l.trim()).filter((l) => l !== "");
  if (raw.length < 1 || raw.length > MAX_URL_IMPORTS) fail(t("Import between 1 and {count} URLs at a time.", { count: MAX_URL_IMPORTS }));
  return raw.map(normalise);
}

/** The host of a link for a row's caption, or null when it does not parse. */
export function hostOf(url: string): string | null {
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}
