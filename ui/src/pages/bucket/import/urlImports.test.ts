import { afterEach, describe, expect, it } from "vitest";
import { useLanguageStore } from "../../../lib/i18n";
import { viDictionary } from "../../../lib/dictionary";
import {
  DEFAULT_URL_LIMIT,
  type ImportEntry,
  type ManifestKind,
  parseUrlImports,
  validateHttpUrl,
  validateImport,
} from "./urlImports";

const entry = (over: Partial<ImportEntry> = {}): ImportEntry => ({
  url: "https://example.com/a.txt",
  path: "a.txt",
  headers: {},
  replace: false,
  sha256: null,
  max_bytes: DEFAULT_URL_LIMIT,
  max_attempts: 3,
  ...over,
});

const parseError = (text: string, kind: ManifestKind) => {
  try {
    parseUrlImports(text, kind);
  } catch (e) {
    return (e as Error).message;
  }
  return "";
};

afterEach(() => useLanguageStore.setState({ language: "en" }));

describe("validateHttpUrl", () => {
  it.each([
    ["https://example.com/file.bin?sig=1", ""],
    ["http://192.0.2.1:8080/x", ""],
    ["https://example.com/a b", "URL contains whitespace/control characters or is too long."],
    ["https://example.com/a\u007f", "URL contains whitespace/control characters or is too long."],
    [`https://example.com/${"a".repeat(16_370)}`, "URL contains whitespace/control characters or is too long."],
    ["example.com/file", "Enter a valid absolute HTTP or HTTPS URL."],
    ["/relative", "Enter a valid absolute HTTP or HTTPS URL."],
    ["ftp://example.com/file", "Use an HTTP or HTTPS URL without embedded credentials."],
    ["https://user:pw@example.com/file", "Use an HTTP or HTTPS URL without embedded credentials."],
    ["https://user@example.com/file", "Use an HTTP or HTTPS URL without embedded credentials."],
    ["https://example.com/file#part", "Remove the URL fragment."],
    ["https://example.com/file#", "Remove the URL fragment."],
  ])("%s", (url, message) => expect(validateHttpUrl(url)).toBe(message));
});

describe("validateImport", () => {
  it.each<[string, Partial<ImportEntry>, string]>([
    ["a good entry", {}, ""],
    ["nested path", { path: "x/y/z.txt" }, ""],
    ["upper-case digest", { sha256: "A".repeat(64) }, ""],
    ["20 headers", { headers: Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`x-h${i}`, "v"])) }, ""],
    ["0 attempts", { max_attempts: 0 }, "Download attempts must be between 1 and 5."],
    ["6 attempts", { max_attempts: 6 }, "Download attempts must be between 1 and 5."],
    ["fractional attempts", { max_attempts: 2.5 }, "Download attempts must be between 1 and 5."],
    ["attempts before the link", { max_attempts: 9, url: "nope" }, "Download attempts must be between 1 and 5."],
    ["a bad link", { url: "ftp://x/y" }, "Use an HTTP or HTTPS URL without embedded credentials."],
    ["an empty path", { path: "" }, "Enter a relative filename/path without empty or dot segments."],
    ["a leading slash", { path: "/a" }, "Enter a relative filename/path without empty or dot segments."],
    ["a dot-dot segment", { path: "a/../b" }, "Enter a relative filename/path without empty or dot segments."],
    ["a dot segment", { path: "./b" }, "Enter a relative filename/path without empty or dot segments."],
    ["a backslash", { path: "a\\b" }, "Enter a relative filename/path without empty or dot segments."],
    ["a tab", { path: "a\tb" }, "Enter a relative filename/path without empty or dot segments."],
    ["1,025 bytes", { path: "é".repeat(512) + "a" }, "Destination path exceeds 1,024 bytes."],
    ["1,024 bytes", { path: "é".repeat(512) }, ""],
    ["no size", { max_bytes: 0 }, "Size limit must be between 1 byte and 5 TiB."],
    ["above 5 TiB", { max_bytes: 5 * 2 ** 40 + 1 }, "Size limit must be between 1 byte and 5 TiB."],
    ["a short digest", { sha256: "ab" }, "SHA-256 must contain 64 hexadecimal characters."],
    ["a non-hex digest", { sha256: "g".repeat(64) }, "SHA-256 must contain 64 hexadecimal characters."],
    ["headers as a list", { headers: [] as unknown as Record<string, string> }, "Headers must be an object with at most 20 entries."],
    ["21 headers", { headers: Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`x-h${i}`, "v"])) }, "Headers must be an object with at most 20 entries."],
    ["a name with a space", { headers: { "x a": "1" } }, "Invalid or duplicate source header."],
    ["two names differing in case", { headers: { "x-a": "1", "X-A": "2" } }, "Invalid or duplicate source header."],
    ["a line feed in a value", { headers: { "x-a": "1\n2" } }, "Invalid or duplicate source header."],
    ["a value too long", { headers: { "x-a": "v".repeat(8_193) } }, "Invalid or duplicate source header."],
    ["a number value", { headers: { "x-a": 1 as unknown as string } }, "Invalid or duplicate source header."],
    ["Cookie", { headers: { Cookie: "a=b" } }, "A source header is reserved by the downloader."],
    ["host in lower case", { headers: { host: "evil" } }, "A source header is reserved by the downloader."],
  ])("%s", (_name, over, message) => expect(validateImport(entry(over))).toBe(message));
});

describe("parseUrlImports", () => {
  it("reads pasted links, trims them and derives decoded paths", () => {
    expect(parseUrlImports("\ufeff https://h.example/dir/a%20b.txt \n\r\n\nhttps://h.example/dir/\n", "text")).toEqual([
      entry({ url: "https://h.example/dir/a%20b.txt", path: "a b.txt" }),
      entry({ url: "https://h.example/dir/", path: "" }),
    ]);
  });

  it("keeps a path that cannot be decoded empty", () => {
    expect(parseUrlImports("https://h.example/%E0%A4%A", "text")[0]!.path).toBe("");
  });

  it("reads a CSV with quoting, CRLF rows, empty optional cells and typed columns", () => {
    const csv = ' url , path,replace,max_bytes,max_attempts,headers,sha256\r\n' +
      'https://h.example/a.csv,"in/""q"",1.csv",true,10,2,"{""X-Token"":""t""}",\r\n' +
      ',,,,,,\r\n' +
      'https://h.example/b.csv,,FALSE,,,,\n';
    expect(parseUrlImports(csv, "csv")).toEqual([
      entry({ url: "https://h.example/a.csv", path: 'in/"q",1.csv', replace: true, max_bytes: 10, max_attempts: 2, headers: { "X-Token": "t" } }),
      entry({ url: "https://h.example/b.csv", path: "b.csv" }),
    ]);
  });

  it("reads a JSON array of links and objects", () => {
    const json = JSON.stringify(["https://h.example/x.bin", { url: " https://h.example/y ", path: "z/y", sha256: null, replace: true }]);
    expect(parseUrlImports(json, "json")).toEqual([
      entry({ url: "https://h.example/x.bin", path: "x.bin" }),
      entry({ url: "https://h.example/y", path: "z/y", replace: true }),
    ]);
  });

  const links = (n: number) => Array.from({ length: n }, (_, i) => `https://h.example/${i}`).join("\n");
  it.each<[string, string, ManifestKind, string]>([
    ["500 links", links(500), "text", ""],
    ["501 links", links(501), "text", "Import between 1 and 500 URLs at a time."],
    ["nothing", " \n ", "text", "Import between 1 and 500 URLs at a time."],
    ["more than 2 MiB", "x".repeat(2_097_153), "text", "Import file exceeds 2 MiB."],
    ["2 MiB counted in UTF-8 bytes", "é".repeat(1_048_577), "text", "Import file exceeds 2 MiB."],
    ["an object", '{"url":"https://h.example/a"}', "json", "JSON must be an array of URLs or file objects."],
    ["broken JSON", "[", "json", "JSON must be an array of URLs or file objects."],
    ["a number entry", "[1]", "json", "Each entry must be a URL string or an object."],
    ["a nested list", "[[]]", "json", "Each entry must be a URL string or an object."],
    ["an unknown field", '[{"url":"https://h.example/a","note":1}]', "json", "Unknown import field. Use url, path, headers, replace, sha256, max_bytes or max_attempts."],
    ["a missing url", '[{"path":"a"}]', "json", "URL and destination path must be text."],
    ["a number path", '[{"url":"https://h.example/a","path":3}]', "json", "URL and destination path must be text."],
    ["a text replace", '[{"url":"https://h.example/a","replace":"yes"}]', "json", "replace must be true or false."],
    ["a number digest", '[{"url":"https://h.example/a","sha256":5}]', "json", "sha256 must be text."],
    ["a CSV without url", "path\na", "csv", "CSV requires a unique url column."],
    ["a CSV with url twice", "url,url\na,b", "csv", "CSV requires a unique url column."],
    ["three cells under two columns", "url,path\nhttps://h.example/a,a,extra", "csv", "CSV row 2 has the wrong number of columns."],
    ["a short third row", "url,path\nhttps://h.example/a,a\nhttps://h.example/b", "csv", "CSV row 3 has the wrong number of columns."],
    ["a quote inside a cell", 'url\nhttps://h.example/a"b', "csv", "Malformed CSV quoting."],
    ["text after a closing quote", 'url\n"https://h.example/a"x', "csv", "Malformed CSV quoting."],
    ["an open quote", 'url\n"https://h.example/a', "csv", "CSV has an unclosed quoted field."],
    ["a bad replace cell", "url,replace\nhttps://h.example/a,maybe", "csv", "CSV replace must be true or false."],
    ["a bad headers cell", "url,headers\nhttps://h.example/a,{x", "csv", "Headers must be a valid JSON object."],
  ])("%s", (_name, text, kind, message) => expect(parseError(text, kind)).toBe(message));

  it("answers in Vietnamese when the interface is in Vietnamese", () => {
    useLanguageStore.setState({ language: "vi" });
    const message = parseError(links(501), "text");
    expect(message).toBe(viDictionary["Import between 1 and {count} URLs at a time."]!.replace("{count}", "500"));
    expect(validateImport(entry({ headers: { Cookie: "x" } }))).toBe(viDictionary["A source header is reserved by the downloader."]);
  });
});
