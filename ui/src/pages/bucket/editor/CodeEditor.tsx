// The text editor of the preview: CodeMirror 6 with syntax colouring by language, read-only
// unless editing, wrapped lines and the interface's theme. It only colours text: no language
// service, completion or linting looks at the edited file.
import { useEffect, useRef } from "react";
import Box from "@mui/material/Box";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { HighlightStyle, StreamLanguage, bracketMatching, foldGutter, syntaxHighlighting, type StreamParser } from "@codemirror/language";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { tags } from "@lezer/highlight";

type Loader = () => Promise<Extension>;
const legacy = (load: () => Promise<StreamParser<unknown>>): Loader => async () => StreamLanguage.define(await load());

const LANGUAGES: Record<string, Loader> = {
  javascript: async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true }),
  typescript: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true, jsx: true }),
  json: async () => (await import("@codemirror/lang-json")).json(),
  python: async () => (await import("@codemirror/lang-python")).python(),
  markdown: async () => (await import("@codemirror/lang-markdown")).markdown(),
  xml: async () => (await import("@codemirror/lang-xml")).xml(),
  html: async () => (await import("@codemirror/lang-html")).html(),
  css: async () => (await import("@codemirror/lang-css")).css(),
  sql: async () => (await import("@codemirror/lang-sql")).sql(),
  yaml: async () => (await import("@codemirror/lang-yaml")).yaml(),
  shell: legacy(async () => (await import("@codemirror/legacy-modes/mode/shell")).shell as StreamParser<unknown>),
  rust: legacy(async () => (await import("@codemirror/legacy-modes/mode/rust")).rust as StreamParser<unknown>),
  go: legacy(async () => (await import("@codemirror/legacy-modes/mode/go")).go as StreamParser<unknown>),
  lua: legacy(async () => (await import("@codemirror/legacy-modes/mode/lua")).lua as StreamParser<unknown>),
  ruby: legacy(async () => (await import("@codemirror/legacy-modes/mode/ruby")).ruby as StreamParser<unknown>),
  perl: legacy(async () => (await import("@codemirror/legacy-modes/mode/perl")).perl as StreamParser<unknown>),
  r: legacy(async () => (await import("@codemirror/legacy-modes/mode/r")).r as StreamParser<unknown>),
  swift: legacy(async () => (await import("@codemirror/legacy-modes/mode/swift")).swift as StreamParser<unknown>),
  dockerfile: legacy(async () => (await import("@codemirror/legacy-modes/mode/dockerfile")).dockerFile as StreamParser<unknown>),
  ini: legacy(async () => (await import("@codemirror/legacy-modes/mode/properties")).properties as StreamParser<unknown>),
  cpp: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).cpp as StreamParser<unknown>),
  java: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).java as StreamParser<unknown>),
  csharp: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).csharp as StreamParser<unknown>),
  kotlin: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).kotlin as StreamParser<unknown>),
  scala: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).scala as StreamParser<unknown>),
  bat: legacy(async () => (await import("@codemirror/legacy-modes/mode/powershell")).powerShell as StreamParser<unknown>),
  hcl: legacy(async () => (await import("@codemirror/legacy-modes/mode/toml")).toml as StreamParser<unknown>),
};

const lightColours = HighlightStyle.define([
  { tag: tags.keyword, color: "#7c3aed" },
  { tag: [tags.string, tags.special(tags.string)], color: "#047857" },
  { tag: [tags.number, tags.bool, tags.null], color: "#b45309" },
  { tag: tags.comment, color: "#6b7280", fontStyle: "italic" },
  { tag: [tags.propertyName, tags.attributeName], color: "#1d4ed8" },
  { tag: [tags.typeName, tags.className, tags.tagName], color: "#be123c" },
  { tag: tags.heading, fontWeight: "700", color: "#1d4ed8" },
]);
const darkColours = HighlightStyle.define([
  { tag: tags.keyword, color: "#c4b5fd" },
  { tag: [tags.string, tags.special(tags.string)], color: "#6ee7b7" },
  { tag: [tags.number, tags.bool, tags.null], color: "#fcd34d" },
  { tag: tags.comment, color: "#9ca3af", fontStyle: "italic" },
  { tag: [tags.propertyName, tags.attributeName], color: "#93c5fd" },
  { tag: [tags.typeName, tags.className, tags.tagName], color: "#fda4af" },
  { tag: tags.heading, fontWeight: "700", color: "#93c5fd" },
]);

function themeOf(dark: boolean): Extension {
  return [
    EditorView.theme(
      {
        "&": { height: "100%", fontSize: "14px", backgroundColor: dark ? "#0f141a" : "#ffffff", color: dark ? "#e5e7eb" : "#111827" },
        ".cm-scroller": { fontFamily: "'JetBrains Mono', 'Fira Code', monospace", paddingTop: "16px", paddingBottom: "16px" },
        ".cm-gutters": { backgroundColor: dark ? "#0f141a" : "#f9fafb", color: dark ? "#6b7280" : "#9ca3af", border: "none" },
        ".cm-activeLine": { backgroundColor: dark ? "#ffffff0d" : "#0000000a" },
        ".cm-activeLineGutter": { backgroundColor: dark ? "#ffffff0d" : "#0000000a" },
        "&.cm-focused .cm-cursor": { borderLeftColor: dark ? "#e5e7eb" : "#111827" },
        ".cm-selectionBackground, &.cm-focused .cm-selectionBackground": { backgroundColor: dark ? "#3b82f655" : "#3b82f633" },
      },
      { dark },
    ),
    syntaxHighlighting(dark ? darkColours : lightColours),
  ];
}

export interface CodeEditorProps {
  value: string;
  language: string;
  readOnly: boolean;
  dark: boolean;
  onChange: (value: string) => void;
}

export default function CodeEditor({ value, language, readOnly, dark, onChange }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const compartments = useRef({ language: new Compartment(), theme: new Compartment(), readOnly: new Compartment() });
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    const c = compartments.current;
    const editor = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(), highlightActiveLineGutter(), foldGutter(), history(), drawSelection(), highlightActiveLine(), bracketMatching(), highlightSelectionMatches(),
          keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap]),
          EditorView.lineWrapping,
          c.language.of([]), c.theme.of(themeOf(dark)), c.readOnly.of([EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]),
          EditorView.contentAttributes.of({ "aria-label": "Text content", spellcheck: "false" }),
          EditorView.updateListener.of((u) => u.docChanged && change.current(u.state.doc.toString())),
        ],
      }),
    });
    view.current = editor;
    return () => {
      editor.destroy();
      view.current = null;
    };
    // The editor is made once; later changes go through its compartments.
  }, []);

  useEffect(() => {
    const editor = view.current;
    if (editor && editor.state.doc.toString() !== value) editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: compartments.current.readOnly.reconfigure([EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]) });
  }, [readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: compartments.current.theme.reconfigure(themeOf(dark)) });
  }, [dark]);

  useEffect(() => {
    let live = true;
    const load = LANGUAGES[language];
    if (!load) return void view.current?.dispatch({ effects: compartments.current.language.reconfigure([]) });
    load()
      .then((ext) => live && view.current?.dispatch({ effects: compartments.current.language.reconfigure(ext) }))
      .catch((e) => console.warn("Editor language could not be loaded:", e));
    return () => {
      live = false;
    };
  }, [language]);

  return <Box ref={host} data-testid="code-editor" sx={{ height: "100%", overflow: "hidden", "& .cm-editor": { height: "100%" }, "& .cm-editor.cm-focused": { outline: "none" } }} />;
}
