import { describe, expect, it } from "vitest";
import { translate, type TFunction } from "../../../lib/i18n";
import { bucketFolderNames, connectionErrorText, formProblem, isEncryptedBackupListing, initialForm, inputOf, newFolderName, testResultText, withType, type ConnectionForm } from "./connectionRules";
import type { ConnectionSummary, SignInResult } from "./shared";

const t: TFunction = (key, values) => translate("en", key, values);
const form = (over: Partial<ConnectionForm>): ConnectionForm => ({ ...initialForm(undefined, "sftp"), ...over });
const savedSftp: ConnectionSummary = {
  id: "c1", name: "NAS", created_at: 1, updated_at: 1, has_secret: true, host_key_fingerprints: ["ED25519 SHA256:abc"],
  kind: { type: "sftp", host: "nas", port: 2222, user: "bk", key_file: null, host_keys: "nas ssh-ed25519 AAAA\n" },
};
const signIn = (drives: SignInResult["drives"], provider: SignInResult["provider"] = "google_drive"): SignInResult => ({ sign_in_id: "s1", provider, account: "me@x", read_only: true, drives });

describe("connection form", () => {
  it("sets the port from the type", () => {
    expect(initialForm(undefined, "smb").port).toBe("445");
    expect(withType(form({}), "smb").port).toBe("445");
    expect(withType(form({ port: "2222" }), "webdav").port).toBe("2222");
    expect(initialForm(savedSftp, "smb")).toMatchObject({ type: "sftp", port: "2222", host: "nas", method: "password" });
  });

  const problems: [string, ConnectionForm, ConnectionSummary | undefined, string | null][] = [
    ["cloud drive not signed in", form({ type: "onedrive" }), undefined, "Sign in first."],
    ["https:// alone", form({ type: "webdav", url: "https://", user: "u", secret: "p" }), undefined, "Enter the https:// address."],
    ["http address", form({ type: "webdav", url: "http://dav.example", user: "u", secret: "p" }), undefined, "Enter the https:// address."],
    ["no host", form({ host: " " }), undefined, "Enter the server address."],
    ["no user", form({ host: "h" }), undefined, "Enter the user name."],
    ["key without file", form({ host: "h", user: "u", method: "key" }), undefined, "Choose the private key file."],
    ["new without password", form({ host: "h", user: "u" }), undefined, "Enter the password."],
    ["new SMB without user or password", form({ type: "smb", host: "h", port: "445" }), undefined, null],
    ["key file without passphrase", form({ host: "h", user: "u", method: "key", keyFile: "/k" }), undefined, null],
    ["editing keeps the saved password", form({ host: "h", user: "u" }), savedSftp, null],
  ];
  it.each(problems)("%s", (_, f, saved, expected) => expect(formProblem(t, f, saved, null)).toBe(expected));
});

describe("connection input", () => {
  it("sends a saved SFTP connection with a null secret when none is typed", () => {
    const f = initialForm(savedSftp, "sftp");
    expect(inputOf(f, savedSftp, null)).toEqual({
      id: "c1", name: "NAS", secret: null, sign_in_id: null, kind: { type: "sftp", host: "nas", port: 2222, user: "bk", key_file: null },
    });
  });
  it("names a connection after its host or address, and falls back to the default port", () => {
    expect(inputOf(form({ host: " files.example ", user: "u", port: "0" }), undefined, null)).toMatchObject({ name: "files.example", kind: { port: 22, host: "files.example" } });
    expect(inputOf(form({ type: "webdav", url: "https://dav.example/remote.php/dav", user: "u" }), undefined, null)?.name).toBe("dav.example");
    expect(inputOf(form({ type: "ftps", host: "f", user: "u", implicitTls: true, port: "990", secret: "pw" }), undefined, null)).toMatchObject({
      kind: { type: "ftps", implicit_tls: true, port: 990 }, secret: "pw",
    });
  });
  it("sends Google Drive's My Drive with null shared-drive fields, a shared drive with its own", () => {
    const r = signIn([{ id: "", name: "My Drive", drive_type: "my_drive" }, { id: "sd1", name: "Team", drive_type: "shared" }]);
    expect(inputOf(form({ type: "google_drive", driveId: "" }), undefined, r)).toMatchObject({
      name: "Google Drive — me@x", sign_in_id: "s1", kind: { shared_drive_id: null, shared_drive_name: null, account: "me@x", read_only: true },
    });
    expect(inputOf(form({ type: "google_drive", driveId: "sd1" }), undefined, r)?.kind).toMatchObject({ shared_drive_id: "sd1", shared_drive_name: "Team" });
  });
  it("takes OneDrive's first drive when the chosen one is gone, and has no input without a drive or a sign-in", () => {
    const r = signIn([{ id: "d1", name: "OneDrive", drive_type: "personal" }], "onedrive");
    expect(inputOf(form({ type: "onedrive", driveId: "zz" }), undefined, r)?.kind).toMatchObject({ drive_id: "d1", drive_type: "personal", drive_name: "OneDrive" });
    expect(inputOf(form({ type: "onedrive" }), undefined, signIn([], "onedrive"))).toBeNull();
    expect(inputOf(form({ type: "onedrive" }), undefined, null)).toBeNull();
  });
});

describe("test result and folder names", () => {
  it("shows eight folders and an ellipsis for more", () => {
    const nine = ["a", "b", "c", "d", "e", "f", "g", "h", "i"];
    expect(testResultText(t, nine)).toBe("Connected. Top-level folders: a, b, c, d, e, f, g, h…");
    expect(testResultText(t, nine.slice(0, 8))).toBe("Connected. Top-level folders: a, b, c, d, e, f, g, h");
    expect(testResultText(t, [])).toBe("Connected. No folders at the top level.");
  });
  it.each([
    ["/new/", "new"],
    [" a/b ", "a/b"],
    ["a/../b", null],
    ["a//b", null],
    [".", null],
    ["   ", null],
  ])("new folder %j", (text, name) => expect(newFolderName(text)).toBe(name));
  it("leaves the archive folder out of a bucket listing", () => {
    expect(bucketFolderNames("x/", ["x/.quelt-archive/", "x/docs/", "x/a b/"])).toEqual([
      { prefix: "x/docs/", name: "docs" },
      { prefix: "x/a b/", name: "a b" },
    ]);
  });
});

describe("connection errors", () => {
  const vi: TFunction = (key, values) => translate("vi", key, values);
  const engine = "Opening / failed: couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate";
  it.each<[string, string, string]>([
    ["a refused sign-in keeps the engine's words", `The server refused the sign-in: check the user name and the password or key. ${engine}`, `Máy chủ từ chối đăng nhập: hãy kiểm tra tên người dùng và mật khẩu hoặc khoá. ${engine}`],
    ["an unreachable server", "The server could not be reached: check its name and port, and the network. Opening /x failed: dial tcp: connect: connection refused", "Không kết nối được tới máy chủ: hãy kiểm tra tên, cổng và mạng. Opening /x failed: dial tcp: connect: connection refused"],
    ["a name that does not resolve", "The server name nas.invalid does not resolve to an address. Check the name.", "Tên máy chủ nas.invalid không phân giải được thành địa chỉ nào. Hãy kiểm tra lại tên."],
    ["a closed port", "The server 10.0.0.5 did not answer on port 2222. Check the name and the port, and that the server is running.", "Máy chủ 10.0.0.5 không trả lời ở cổng 2222. Hãy kiểm tra tên, cổng và máy chủ có đang chạy không."],
    ["an engine line alone stays as it is", engine, engine],
    ["a known sentence without the engine's words after it is not taken", "The server refused the sign-in: check the user name and the password or key.x", "The server refused the sign-in: check the user name and the password or key.x"],
  ])("%s", (_, english, vietnamese) => {
    expect(connectionErrorText(t, english)).toBe(english);
    expect(connectionErrorText(vi, english)).toBe(vietnamese);
  });
});

describe("an encrypted backup's folder", () => {
  it.each<[string, string[], boolean]>([
    ["its folders", ["data", "index", "keys", "locks", "snapshots"], true],
    ["its folders among others", ["Archive", "data", "index", "keys", "snapshots"], true],
    ["a folder lacking one of them", ["data", "index", "keys"], false],
    ["the names in another case", ["Data", "Index", "Keys", "Snapshots"], false],
    ["an empty folder", [], false],
  ])("%s", (_, names, expected) => expect(isEncryptedBackupListing(names)).toBe(expected));
});
