// Which way an object is previewed, the files a preview steps through, and the editor's language.
import { type ObjectEntry, type SortDirection, type SortField, compareRows, extensionOf, objectRow, uniqueByKey } from "../listing";

export type PreviewKind = "image" | "audio" | "video" | "pdf" | "text" | "binary";

const TEXT_TYPES = new Set([
  "application/json", "application/ld+json", "application/yaml", "application/x-yaml", "text/yaml", "text/x-yaml",
  "application/xml", "text/xml", "application/javascript", "text/javascript", "application/x-javascript",
  "application/toml", "application/x-toml", "application/x-sh", "application/x-shellscript", "application/x-httpd-php",
  "application/x-ndjson", "application/x-terraform", "application/x-hcl", "application/vnd.hashicorp.hcl", "application/x-empty",
]);

const BY_EXTENSION: Record<string, PreviewKind> = {};
const assign = (kind: PreviewKind, list: string) => list.split(" ").forEach((e) => (BY_EXTENSION[e] = kind));
assign("image", "jpg jpeg png gif webp svg ico bmp tiff");
assign("audio", "mp3 wav flac aac m4a opus oga");
assign("video", "mp4 webm ogg mov mkv avi");
assign("pdf", "pdf");
assign("binary", "zip tar gz tgz bz2 xz 7z rar woff woff2 ttf otf eot exe dll so dylib bin iso doc docx xls xlsx ppt pptx parquet avro orc feather");

function kindOfType(contentType: string | null | undefined): PreviewKind | null {
  const type = (contentType ?? "").split(";")[0]!.trim().toLowerCase();
  if (type === "") return null;
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("audio/")) return "audio";
  if (type.startsWith("video/")) return "video";
  if (type === "application/pdf") return "pdf";
  if (type.startsWith("text/") || /\+(json|xml|yaml)$/.test(type) || TEXT_TYPES.has(type)) return "text";
  return null;
}

/** The content type decides first; otherwise the extension; any other name is text. */
export function previewKind(name: string, contentType?: string | null): PreviewKind {
  return kindOfType(contentType) ?? BY_EXTENSION[extensionOf(name)] ?? "text";
}

/** The previewable files among the shown objects, one per key, in the table's order. */
export function previewSequence(objects: ObjectEntry[], field: SortField, direction: SortDirection, collator: Intl.Collator, locale = "en-US") {
  const files = uniqueByKey(objects).filter((o) => !o.key.endsWith("/") && previewKind(o.key) !== "binary");
  const compare = compareRows(field, direction, collator);
  // The order needs no date text: rows are made with the modified time alone.
  return files.map((o) => ({ entry: o, row: { ...objectRow({ ...o, last_modified: null }, locale), modifiedMs: o.last_modified ? Date.parse(o.last_modified) || 0 : 0 } })).sort((a, b) => compare(a.row, b.row)).map((x) => x.entry);
}

const LANGUAGE_BY_EXTENSION: Record<string, string> = {};
const lang = (language: string, list: string) => list.split(" ").forEach((e) => (LANGUAGE_BY_EXTENSION[e] = language));
lang("javascript", "js jsx");
lang("typescript", "ts tsx");
lang("python", "py");
lang("rust", "rs");
lang("markdown", "md markdown");
lang("shell", "sh bash zsh fish");
lang("yaml", "yml yaml");
lang("json", "json lock");
lang("xml", "xml svg");
lang("html", "html");
lang("css", "css scss less sass");
lang("sql", "sql");
lang("java", "java");
lang("cpp", "cpp c h hpp");
lang("csharp", "cs");
lang("go", "go");
lang("dockerfile", "dockerfile");
lang("lua", "lua");
lang("ruby", "rb");
lang("php", "php");
lang("ini", "ini conf cfg properties env toml");
lang("bat", "bat cmd ps1");
lang("kotlin", "kt kts");
lang("swift", "swift");
lang("scala", "scala");
lang("perl", "pl");
lang("graphql", "graphql gql");
lang("hcl", "tf hcl");
lang("r", "r");

/** The editor's language: from the content type first, else from the extension. */
export function editorLanguage(name: string, contentType?: string | null): string {
  const type = (contentType ?? "").split(";")[0]!.trim().toLowerCase();
  if (type.endsWith("json")) return "json";
  if (type.endsWith("yaml")) return "yaml";
  if (type === "application/xml" || type === "text/xml") return "xml";
  if (type === "application/toml" || type === "application/x-toml") return "ini";
  const lower = name.toLowerCase();
  const ext = lower === "dockerfile" ? "dockerfile" : extensionOf(name);
  return LANGUAGE_BY_EXTENSION[ext] ?? "plaintext";
}

/** The too-large message's size: megabytes with two decimals. */
export const sizeInMb = (bytes: number) => (bytes / 1_048_576).toFixed(2);

/**
 * Whether a framed link stays out of this page's reach by the same-origin rule alone: a web
 * address of another origin. Anything else (this page's origin, other schemes) is sandboxed.
 */
export function isForeignWebLink(url: string, page: string = globalThis.location?.href ?? ""): boolean {
  try {
    const target = new URL(url, page);
    return (target.protocol === "https:" || target.protocol === "http:") && target.origin !== new URL(page).origin;
  } catch {
    return false;
  }
}
