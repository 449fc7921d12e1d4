import { describe, expect, it } from "vitest";
import { type GuideBlock, type GuideInline, parseGuide, parseInline } from "./parser";

/** One chapter with one section whose body is `body`. */
const doc = (body: string) => `# Start {#start}\n## Section {#s}\n${body}`;
const blocksOf = (body: string, features = {}) => parseGuide(doc(body), features)[0]!.sections[0]!.blocks;
const text = (t: string): GuideInline => ({ type: "text", text: t });
const para = (t: string): GuideBlock => ({ type: "paragraph", content: [text(t)] });

describe("parseGuide: structure", () => {
  it("numbers chapters and sections and keeps titles as written", () => {
    const chapters = parseGuide(
      "<!-- notes for the authors\nspanning lines -->\n# Getting **started** {#start}\n\n## One {#one}\nA\n## Two {#two}\n# Second {#second}\n## Three {#three}  \n",
    );
    expect(chapters.map((c) => [c.id, c.title, c.number, c.sections.map((s) => [s.id, s.title, s.number, s.chapterId])])).toEqual([
      ["start", "Getting **started**", 1, [["one", "One", "1.1", "start"], ["two", "Two", "1.2", "start"]]],
      ["second", "Second", 2, [["three", "Three", "2.1", "second"]]],
    ]);
    expect(chapters[0]!.sections[1]!.blocks).toEqual([]);
  });

  it("numbers the tenth section of a chapter n.10", () => {
    const sections = Array.from({ length: 10 }, (_, i) => `## S${i} {#s${i}}`).join("\n");
    expect(parseGuide(`# C {#c}\n# D {#d}\n${sections}`)[1]!.sections[9]!.number).toBe("2.10");
  });

  it("reads CR LF and lone CR as line breaks", () => {
    expect(parseGuide("# A {#a}\r\n## B {#b}\rone\r\ntwo")[0]!.sections[0]!.blocks).toEqual([para("one two")]);
  });

  it.each([
    ["a section before any chapter", "## Early {#early}\n# A {#a}", 'Section "early" comes before the first chapter'],
    ["text between a chapter and its first section", "# Getting started {#start}\nHello\n## What Quelt Secure Data does {#about}", "Text outside a section: Hello"],
    ["text before the first chapter", "Intro\n# A {#a}", "Text outside a section: Intro"],
    ["an id with an upper-case letter", "# A {#a}\n## Bad {#Bad}", "Heading without an {#id}: ## Bad {#Bad}"],
    ["a heading without an id", "# A {#a}\n## B {#b}\n# Plain", "Heading without an {#id}: # Plain"],
    ["text after the id", "# A {#a} more", "Heading without an {#id}: # A {#a} more"],
    ["a table of one row", "# A {#a}\n## B {#b}\n| a | b |", "Table without a --- line: | a | b |"],
    ["a table whose second row is not dashes", "# A {#a}\n## B {#b}\n| a | b |\n| -- | --- |\n| c | d |", "Table without a --- line: | a | b |"],
    ["a stretch inside another", "<!-- if x -->\n<!-- if !x -->\n<!-- end -->", "<!-- if !x --> inside another <!-- if -->"],
    ["an unknown feature", "<!-- if !colour -->\n<!-- end -->", "Unknown feature in <!-- if !colour -->"],
    ["an end without an if", "<!-- end -->", "<!-- end --> without <!-- if -->"],
    ["an if without an end", "<!-- if x -->\n# A {#a}", "<!-- if --> without <!-- end -->"],
  ])("refuses %s", (_, source, message) => {
    expect(() => parseGuide(source, { x: false })).toThrow(message);
    try {
      parseGuide(source, { x: false });
    } catch (e) {
      expect((e as Error).message).toBe(message);
    }
  });

  it("ignores blank lines outside sections and accepts duplicate ids", () => {
    const chapters = parseGuide("\n  \n# A {#a}\n\n## B {#b}\n## B {#b}");
    expect(chapters[0]!.sections.map((s) => s.id)).toEqual(["b", "b"]);
  });
});

describe("parseGuide: feature lines", () => {
  const source = doc("always\n\n<!-- if server-images -->\nwith\n<!--end-->\n\n  <!--   if   !server-images   -->  \nwithout\n<!-- end -->");
  it.each([
    [true, ["always", "with"]],
    [false, ["always", "without"]],
  ])("server-images %s keeps its own lines", (on, kept) => {
    expect(parseGuide(source, { "server-images": on })[0]!.sections[0]!.blocks).toEqual(kept.map(para));
  });

  it("treats a near miss as an ordinary comment that opens nothing", () => {
    expect(blocksOf("<!-- if ! server-images -->\nkept\n<!-- a note -->tail", {})).toEqual([para("kept tail")]);
  });

  it("drops a whole section, heading included, under the switch", () => {
    const s = "# A {#a}\n## One {#one}\n<!-- if server-images -->\n## Images {#images}\ntext\n<!-- end -->\n## Two {#two}";
    expect(parseGuide(s, { "server-images": false })[0]!.sections.map((x) => x.number + x.id)).toEqual(["1.1one", "1.2two"]);
    expect(parseGuide(s, { "server-images": true })[0]!.sections.map((x) => x.number + x.id)).toEqual(["1.1one", "1.2images", "1.3two"]);
  });
});

describe("parseBlocks", () => {
  const cases: [string, string, GuideBlock[]][] = [
    ["a paragraph joins its lines", "  one\n two  \n\nthree", [para("one two"), para("three")]],
    ["a sub-heading", "### Using this guide", [{ type: "heading", content: [text("Using this guide")] }]],
    ["four # give the same sub-heading", "####   Using this guide", [{ type: "heading", content: [text("Using this guide")] }]],
    ["a picture with white space after it", "![The user guide in the app](guide)  ", [{ type: "image", caption: "The user guide in the app", name: "guide" }]],
    ["a picture without a caption", "![](home)", [{ type: "image", caption: "", name: "home" }]],
    ["a picture name with a space is text", "![a](b c)", [para("![a](b c)")]],
    ["fenced code loses the common indent", "```text\n    a\n      b\n\n    c\n```\nafter", [{ type: "code", text: "a\n  b\n\nc" }, para("after")]],
    ["fenced code without its closing line takes the rest", "```\nx\n\n### not a heading\ny", [{ type: "code", text: "x\n\n### not a heading\ny" }]],
    ["a paragraph ends at a block start", "text\n> note", [para("text"), { type: "callout", kind: "note", blocks: [para("note")] }]],
    ["a call-out with a marker in capitals", "> [!WARNING] Keep the key", [{ type: "callout", kind: "warning", blocks: [para("Keep the key")] }]],
    ["a call-out with an unknown marker", "> [!important] Read this", [{ type: "callout", kind: "note", blocks: [para("[!important] Read this")] }]],
    [
      "a call-out holds lists and nested call-outs",
      "> [!tip]\n> First\n>\n> - a\n> - b\n>> inner",
      [
        {
          type: "callout",
          kind: "tip",
          blocks: [para("First"), { type: "list", ordered: false, start: 1, items: [[para("a")], [para("b")]] }, { type: "callout", kind: "note", blocks: [para("inner")] }],
        },
      ],
    ],
    [
      "a table with alignment marks and an escaped bar",
      "| Key | What |\n|:---:|----:|\n| a \\| b | **c** |\n| short |",
      [{ type: "table", header: [[text("Key")], [text("What")]], rows: [[[text("a | b")], [{ type: "strong", children: [text("c")] }]], [[text("short")]]] }],
    ],
    [
      "a numbered list starts at its first number",
      "3. three\n7. four",
      [{ type: "list", ordered: true, start: 3, items: [[para("three")], [para("four")]] }],
    ],
    [
      "mixed bullets stay one list; a numbered item after a blank line starts another",
      "- a\n* b\n\n1. c",
      [
        { type: "list", ordered: false, start: 1, items: [[para("a")], [para("b")]] },
        { type: "list", ordered: true, start: 1, items: [[para("c")]] },
      ],
    ],
    [
      "two blank lines between items keep one list",
      "- a\n\n\n- b",
      [{ type: "list", ordered: false, start: 1, items: [[para("a")], [para("b")]] }],
    ],
    [
      "an indented line after a blank line continues the item",
      "1. Open it.\n\n   ![Shot](home)\n   More text\n2. Done.",
      [{ type: "list", ordered: true, start: 1, items: [[para("Open it."), { type: "image", caption: "Shot", name: "home" }, para("More text")], [para("Done.")]] }],
    ],
    [
      "a nested list, a line continuing the item, and the list ending at a plain line",
      "- a\n  continued\n  - sub\n- b\nafter",
      [
        { type: "list", ordered: false, start: 1, items: [[para("a continued"), { type: "list", ordered: false, start: 1, items: [[para("sub")]] }], [para("b")]] },
        para("after"),
      ],
    ],
    [
      "an item line with another indent ends the list",
      "  - a\n- b",
      [
        { type: "list", ordered: false, start: 1, items: [[para("a")]] },
        { type: "list", ordered: false, start: 1, items: [[para("b")]] },
      ],
    ],
  ];
  it.each(cases)("%s", (_, body, blocks) => {
    expect(blocksOf(body)).toEqual(blocks);
  });
});

describe("parseInline", () => {
  const ui = (t: string, values?: Record<string, string>): GuideInline => (values ? { type: "ui", text: t, values } : { type: "ui", text: t });
  it.each([
    ["plain text", "just text", [text("just text")]],
    ["strong around a label", "**[[More options]]**", [{ type: "strong", children: [ui("More options")] }]],
    ["the shortest strong stretch", "**a** b **c**", [{ type: "strong", children: [text("a")] }, text(" b "), { type: "strong", children: [text("c")] }]],
    ["a code span is not strong", "`**a**`", [{ type: "code", text: "**a**" }]],
    ["keys", "[[key:Ctrl+K]]", [{ type: "keys", keys: ["Ctrl", "K"] }]],
    ["the plus key", "[[key: + ]]", [{ type: "keys", keys: ["+"] }]],
    ["keys with empty pieces dropped", "[[key:Ctrl + + K]]", [{ type: "keys", keys: ["Ctrl", "K"] }]],
    ["a label with values", "[[Destination {index}|index=1]]", [ui("Destination {index}", { index: "1" })]],
    ["a label with two values, cut at the first =", "[[A {x} {y}| x = 1 |y=a=b]]", [ui("A {x} {y}", { x: "1", y: "a=b" })]],
    ["a label piece without = gives no value", "[[Save|oops]]", [ui("Save")]],
    ["a link with markup inside", "see [the **guide**](#connect).", [text("see "), { type: "link", href: "#connect", children: [text("the "), { type: "strong", children: [text("guide")] }] }, text(".")]],
    ["emphasis", "an *important* word", [text("an "), { type: "em", children: [text("important")] }, text(" word")]],
    ["emphasis may not start with white space", "a * b * c", [text("a * b * c")]],
    ["unmatched markup stays as written", "**open [[half `tick [x](y z)", [text("**open [[half `tick [x](y z)")]],
  ])("%s", (_, source, nodes) => {
    expect(parseInline(source)).toEqual(nodes);
  });
});
