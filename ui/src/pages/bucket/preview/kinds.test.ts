import { describe, expect, it } from "vitest";
import { editorLanguage, isForeignWebLink, previewKind, previewSequence, sizeInMb } from "./kinds";
import { clampPan, fitZoom, minZoom, zoomAbout, zoomPercent } from "./zoom";

describe("previewKind", () => {
  it.each([
    ["photo.txt", "image/png", "image"],
    ["a.json", "application/octet-stream", "text"],
    ["README", null, "text"],
    [".bashrc", undefined, "text"],
    ["song.MP3", null, "audio"],
    ["clip.mkv", "", "video"],
    ["doc", "Application/PDF; charset=binary", "pdf"],
    ["data.parquet", null, "binary"],
    ["data.parquet", "text/csv", "text"],
    ["x.bin", "application/vnd.api+json", "text"],
    ["x.bin", "application/x-ndjson", "text"],
    ["icon.svg", null, "image"],
    ["icon.svg", "image/svg+xml", "image"],
    ["x.zip", "application/zip", "binary"],
    ["page.html", "text/html", "text"],
  ])("%s served as %s is %s", (name, type, kind) => {
    expect(previewKind(name, type)).toBe(kind);
  });

  it("steps through previewable files only, one per key, in the table's order", () => {
    const o = (key: string, size: number) => ({ key, size, last_modified: null, storage_class: null });
    const seq = previewSequence([o("b.txt", 3), o("a.zip", 9), o("dir/", 0), o("c.png", 1), o("b.txt", 7)], "size", "desc", new Intl.Collator("en"));
    expect(seq.map((e) => [e.key, e.size])).toEqual([["b.txt", 7], ["c.png", 1]]);
  });

  it.each([
    ["x.txt", "application/json", "json"],
    ["config", "text/yaml", "yaml"],
    ["a.tsx", null, "typescript"],
    ["Cargo.lock", null, "json"],
    ["main.tf", null, "hcl"],
    ["notes", null, "plaintext"],
    ["pyproject.toml", "application/toml", "ini"],
  ])("edits %s (%s) as %s", (name, type, language) => {
    expect(editorLanguage(name, type)).toBe(language);
  });

  it("states a 3 MiB file as 3.00 MB", () => {
    expect(sizeInMb(3 * 1_048_576)).toBe("3.00");
  });
});

describe("picture zoom", () => {
  const picture = { width: 4000, height: 2000 };
  const viewport = { width: 1000, height: 800 };
  it("fits large pictures and never enlarges small ones", () => {
    expect(fitZoom(picture, viewport)).toBe(0.25);
    expect(fitZoom({ width: 10, height: 10 }, viewport)).toBe(1);
    expect(fitZoom({ width: 0, height: 10 }, viewport)).toBe(1);
  });
  it("limits the zoom between the minimum and 8", () => {
    expect(minZoom(0.25)).toBe(0.01);
    expect(minZoom(0.02)).toBe(0.005);
    expect(zoomAbout({ zoom: 1, x: 0, y: 0 }, 100, { x: 0, y: 0 }, picture, viewport).zoom).toBe(8);
    expect(zoomAbout({ zoom: 1, x: 0, y: 0 }, 0.0001, { x: 0, y: 0 }, picture, viewport).zoom).toBe(0.01);
  });
  it("keeps the point under the pointer in place and the picture within its overhang", () => {
    const v = zoomAbout({ zoom: 1, x: 0, y: 0 }, 2, { x: 100, y: 50 }, picture, viewport);
    expect(v).toEqual({ zoom: 2, x: -100, y: -50 });
    expect(clampPan({ zoom: 1, x: 5000, y: -5000 }, picture, viewport)).toEqual({ zoom: 1, x: 1500, y: -600 });
    expect(clampPan({ zoom: 0.1, x: 30, y: 30 }, picture, viewport)).toEqual({ zoom: 0.1, x: 0, y: 0 });
  });
  it.each([[0.005, "0.5%"], [1, "100%"], [2.5, "250%"]])("shows %d as %s", (zoom, text) => {
    expect(zoomPercent(zoom)).toBe(text);
  });
});

describe("isForeignWebLink", () => {
  const page = "http://127.0.0.1:4810/bucket?name=b";
  it.each([
    ["http://127.0.0.1:7597/b/doc.pdf?X-Amz-Signature=1", true],
    ["https://s3.example.com/b/doc.pdf", true],
    ["http://localhost:4810/b/doc.pdf", true],
    ["http://127.0.0.1:4810/b/doc.pdf", false],
    ["/b/doc.pdf", false],
    ["blob:http://127.0.0.1:4810/6f1c", false],
    ["data:application/pdf;base64,JVBERi0=", false],
    ["javascript:alert(1)", false],
    ["not a url", false],
  ])("%s → %s", (url, foreign) => expect(isForeignWebLink(url, page)).toBe(foreign));
});
