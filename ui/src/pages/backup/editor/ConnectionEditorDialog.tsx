// The connection editor: add or edit a server or cloud drive, test it, sign in to a cloud drive,
// save it. An SFTP connection's recorded host keys are shown by their fingerprints: those of a
// saved connection in the form, and those a save has just recorded before the connection is
// handed on, so the user can compare them with the server's own (or remove the connection).
import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import MenuItem from "@mui/material/MenuItem";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, fileDialogs, syncJobsApi } from "../../../lib/api";
import { useT, type TFunction } from "../../../lib/i18n";
import { FONT_MONO } from "../../../lib/theme";
import { FieldGrid } from "./atoms";
import {
  IMPLICIT_TLS_PORT, MAX_CONNECTION_NAME, WEBDAV_VENDORS, connectionErrorText, formProblem, initialForm, inputOf, isCloudType, testResultText, withType,
  type ConnectionForm,
} from "./connectionRules";
import { CONNECTION_TYPES } from "./planRules";
import type { ConnectionSummary, ConnectionType, SavedConnection, SignInResult } from "./shared";

export const connectionTypeLabel = (t: TFunction, type: ConnectionType) =>
  ({
    sftp: t("SFTP server"), smb: t("SMB / Windows share"), webdav: t("WebDAV"), ftps: t("FTPS server"), onedrive: t("OneDrive / SharePoint"),
    google_drive: t("Google Drive"),
  })[type];
export const connectionTypeHint = (t: TFunction, type: ConnectionType) =>
  ({
    sftp: t("Linux and most NAS devices (SSH)."), smb: t("Windows file servers and NAS shares on your network."),
    webdav: t("Nextcloud, ownCloud, SharePoint and other WebDAV servers (https only)."), ftps: t("FTP with TLS encryption. Plain FTP is not supported."),
    onedrive: t("Personal or work Microsoft account."), google_drive: t("Personal or Google Workspace account, including shared drives."),
  })[type];
const vendorLabel: Record<(typeof WEBDAV_VENDORS)[number], string> = {
  nextcloud: "Nextcloud", owncloud: "ownCloud", sharepoint: "SharePoint Online", "sharepoint-ntlm": "SharePoint (on-premises, NTLM)", other: "Other",
};

export interface ConnectionEditorProps {
  open: boolean;
  connection?: ConnectionSummary;
  initialType?: ConnectionType;
  allowedTypes?: ConnectionType[];
  onClose(): void;
  onSaved(c: ConnectionSummary): void;
}

export function ConnectionEditorDialog(props: ConnectionEditorProps) {
  // A fresh form for every opening.
  if (!props.open) return null;
  return <ConnectionEditor {...props} />;
}

export function Fingerprints({ fingerprints }: { fingerprints: string[] }) {
  const t = useT();
  return (
    <Box component="ul" aria-label={t("Host key fingerprints")} sx={{ m: 0, pl: 2.5 }}>
      {fingerprints.map((f) => (
        <Typography component="li" key={f} sx={{ fontFamily: FONT_MONO, fontSize: 12, overflowWrap: "anywhere" }}>
          {f}
        </Typography>
      ))}
    </Box>
  );
}

function ConnectionEditor({ connection, initialType, allowedTypes = CONNECTION_TYPES, onClose, onSaved }: ConnectionEditorProps) {
  const t = useT();
  // The connection as stored before this edit (its host keys are compared after a save).
  const saved = connection;
  const [form, setForm] = useState<ConnectionForm>(() => initialForm(connection, initialType ?? allowedTypes[0] ?? "sftp"));
  const [signIn, setSignIn] = useState<SignInResult | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [error, setError] = useState("");
  const [review, setReview] = useState<SavedConnection | null>(null);
  const signingRef = useRef(false);
  signingRef.current = signingIn;

  useEffect(
    () => () => {
      if (signingRef.current) void syncJobsApi.cancelSignIn().catch(() => undefined);
    },
    [],
  );

  const cloud = isCloudType(form.type);
  const service = form.type === "onedrive" ? "OneDrive" : "Google Drive";
  const problem = formProblem(t, form, saved, signIn);
  const busy = testing || saving || signingIn;
  const change = (patch: Partial<ConnectionForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setResult(null);
  };

  const close = () => {
    if (saving) return;
    if (signingIn) void syncJobsApi.cancelSignIn().catch(() => undefined);
    onClose();
  };

  const doSignIn = async () => {
    setSigningIn(true);
    setError("");
    try {
      const r = (await syncJobsApi.signIn(form.type, form.readOnly)) as SignInResult;
      setSignIn(r);
      setForm((f) => ({
        ...f,
        driveId: r.drives[0]?.id ?? "",
        name: f.name.trim() === "" ? `${f.type === "onedrive" ? "OneDrive" : "Google Drive"} — ${r.account}` : f.name,
      }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSigningIn(false);
    }
  };

  const test = async () => {
    const input = inputOf(form, saved, signIn);
    if (!input || problem) return;
    setTesting(true);
    setResult(null);
    try {
      setResult({ ok: true, text: testResultText(t, (await syncJobsApi.testConnection(input)) as string[]) });
    } catch (e) {
      setResult({ ok: false, text: errorText(e) });
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    const input = inputOf(form, saved, signIn);
    if (!input || problem) return;
    setSaving(true);
    setError("");
    try {
      const stored = (await syncJobsApi.saveConnection(input)) as SavedConnection;
      const before = saved?.host_key_fingerprints ?? [];
      const after = stored.host_key_fingerprints;
      const keysChanged = !saved || saved.kind.type !== "sftp" || before.join("\n") !== after.join("\n");
      if (stored.kind.type === "sftp" && keysChanged) setReview(stored);
      else onSaved({ ...stored, has_secret: true });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const removeReviewed = async () => {
    if (!review) return;
    setSaving(true);
    try {
      await syncJobsApi.deleteConnection(review.id);
      onClose();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };

  const title = connection ? t("Edit {name}", { name: connection.name }) : t("Add a connection");

  if (review) {
    const prints = review.host_key_fingerprints;
    return (
      <BaseDialog
        open
        onClose={() => onSaved({ ...review, has_secret: true })}
        closeDisabled={saving}
        title={t("Check the server's host key")}
        actions={
          <>
            <Button color="error" disabled={saving} onClick={() => void removeReviewed()}>
              {t("Not my server: remove the connection")}
            </Button>
            <Button variant="contained" disabled={saving} onClick={() => onSaved({ ...review, has_secret: true })}>
              {t("Keep the connection")}
            </Button>
          </>
        }
      >
        <Stack spacing={1.5}>
          {prints.length > 0 ? (
            <>
              <Typography sx={{ fontSize: 13 }}>
                {t("These host keys were recorded for {host}. Runs send the password or key only to a server that proves one of them.", { host: review.kind.type === "sftp" ? `${review.kind.host}:${review.kind.port}` : "" })}
              </Typography>
              <Fingerprints fingerprints={prints} />
              <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                {t("Compare them with the server's own, for example with ssh-keygen -lf on the server. If they differ, remove the connection.")}
              </Typography>
            </>
          ) : (
            <Alert severity="warning">
              {t("No host key could be recorded, so no password or key is sent to this server. Make sure the server is reachable, then edit the connection and save it again.")}
            </Alert>
          )}
          {error && <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>{error}</Alert>}
        </Stack>
      </BaseDialog>
    );
  }

  const hostPlaceholder = form.type === "smb" ? "nas.local" : "files.example.com";
  return (
    <BaseDialog
      open
      onClose={close}
      closeDisabled={saving}
      title={title}
      actions={
        <>
          <Button onClick={close} disabled={saving}>
            {t("Cancel")}
          </Button>
          <Button onClick={() => void test()} disabled={busy || problem !== null}>
            {testing ? t("Testing…") : t("Test")}
          </Button>
          <Button variant="contained" onClick={() => void save()} disabled={busy || problem !== null}>
            {saving ? t("Saving…") : t("Save")}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        {!connection && allowedTypes.length > 1 && (
          <TextField
            select
            size="small"
            label={t("Type")}
            value={form.type}
            onChange={(e) => {
              setForm((f) => withType(f, e.target.value as ConnectionType));
              setSignIn(null);
              setResult(null);
            }}
            helperText={connectionTypeHint(t, form.type)}
          >
            {allowedTypes.map((type) => (
              <MenuItem key={type} value={type}>
                {connectionTypeLabel(t, type)}
              </MenuItem>
            ))}
          </TextField>
        )}
        {(connection || allowedTypes.length === 1) && (
          <Typography sx={{ fontSize: 13, color: "text.secondary" }}>
            {connectionTypeLabel(t, form.type)} · {connectionTypeHint(t, form.type)}
          </Typography>
        )}
        <TextField
          size="small"
          label={t("Name")}
          value={form.name}
          placeholder={t("e.g. Office NAS")}
          onChange={(e) => change({ name: e.target.value.slice(0, MAX_CONNECTION_NAME) })}
          slotProps={{ htmlInput: { maxLength: MAX_CONNECTION_NAME } }}
        />
        {(form.type === "sftp" || form.type === "smb" || form.type === "ftps") && (
          <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: { xs: "minmax(0, 1fr)", sm: "minmax(0, 3fr) minmax(0, 1fr)" } }}>
            <TextField size="small" label={t("Server address")} value={form.host} placeholder={hostPlaceholder} onChange={(e) => change({ host: e.target.value })} />
            <TextField
              size="small"
              label={t("Port")}
              value={form.port}
              onChange={(e) => change({ port: e.target.value.replace(/\D/g, "") })}
              slotProps={{ htmlInput: { inputMode: "numeric" } }}
            />
          </Box>
        )}
        {form.type === "webdav" && (
          <FieldGrid columns={2}>
            <TextField size="small" label={t("Address")} value={form.url} placeholder="https://cloud.example.com/remote.php/dav/files/backup/" onChange={(e) => change({ url: e.target.value })} />
            <TextField select size="small" label={t("Server")} value={form.vendor} onChange={(e) => change({ vendor: e.target.value })}>
              {WEBDAV_VENDORS.map((v) => (
                <MenuItem key={v} value={v}>
                  {v === "other" ? t("Other") : vendorLabel[v]}
                </MenuItem>
              ))}
            </TextField>
          </FieldGrid>
        )}
        {!cloud && (
          <FieldGrid columns={form.type === "smb" ? 2 : 2}>
            <TextField
              size="small"
              label={t("User name")}
              value={form.user}
              autoComplete="off"
              onChange={(e) => change({ user: e.target.value })}
              helperText={form.type === "sftp" || form.type === "smb" ? t("Use an account made for backups, with access only to the folders it needs.") : undefined}
            />
            {form.type === "smb" && <TextField size="small" label={t("Domain")} value={form.domain} onChange={(e) => change({ domain: e.target.value })} />}
          </FieldGrid>
        )}
        {form.type === "sftp" && (
          <Stack spacing={1}>
            <RadioGroup row value={form.method} onChange={(e) => change({ method: e.target.value as ConnectionForm["method"] })}>
              <FormControlLabel value="password" control={<Radio size="small" />} label={t("Password")} />
              <FormControlLabel value="key" control={<Radio size="small" />} label={t("Private key")} />
            </RadioGroup>
            {form.method === "key" && (
              <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", minWidth: 0 }}>
                <Button
                  variant="outlined"
                  size="small"
                  sx={{ flexShrink: 0 }}
                  onClick={async () => {
                    try {
                      const chosen = await fileDialogs.chooseFiles(t("Choose the private key file"));
                      if (chosen?.[0]) change({ keyFile: chosen[0] });
                    } catch (e) {
                      setError(errorText(e));
                    }
                  }}
                >
                  {t("Choose key file")}
                </Button>
                <Typography sx={{ fontSize: 13, fontFamily: form.keyFile ? FONT_MONO : undefined, color: form.keyFile ? "text.primary" : "text.secondary", overflowWrap: "anywhere", minWidth: 0 }}>
                  {form.keyFile || t("No key file chosen")}
                </Typography>
              </Stack>
            )}
          </Stack>
        )}
        {form.type === "ftps" && (
          <RadioGroup
            row
            value={form.implicitTls ? "implicit" : "explicit"}
            onChange={(e) => {
              const implicit = e.target.value === "implicit";
              change({ implicitTls: implicit, port: String(implicit ? IMPLICIT_TLS_PORT : 21) });
            }}
          >
            <FormControlLabel value="explicit" control={<Radio size="small" />} label={t("Explicit TLS (port 21)")} />
            <FormControlLabel value="implicit" control={<Radio size="small" />} label={t("Implicit TLS (port 990)")} />
          </RadioGroup>
        )}
        {!cloud && (
          <TextField
            size="small"
            type="password"
            label={form.type === "sftp" && form.method === "key" ? t("Key passphrase (if any)") : t("Password")}
            value={form.secret}
            autoComplete="new-password"
            onChange={(e) => change({ secret: e.target.value })}
            helperText={connection ? t("Leave empty to keep the saved one. Kept in the system keychain.") : t("Kept in the system keychain, never in a file.")}
          />
        )}
        {form.type === "sftp" && (
          <Stack spacing={1}>
            <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
              {t("The server's identity (host key) is recorded the first time and checked on every run, so a different server cannot pose as this one.")}
            </Typography>
            {saved?.kind.type === "sftp" &&
              (saved.host_key_fingerprints.length > 0 ? (
                <Box>
                  <Typography sx={{ fontSize: 12, fontWeight: 700 }}>{t("Recorded host keys")}</Typography>
                  <Fingerprints fingerprints={saved.host_key_fingerprints} />
                  <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                    {t("A new server address or port records the keys again when you save.")}
                  </Typography>
                </Box>
              ) : (
                <Alert severity="warning">{t("No host key is recorded yet, so no password or key is sent to this server. Saving records it again.")}</Alert>
              ))}
          </Stack>
        )}
        {cloud && (
          <Stack spacing={1.5}>
            <Box>
              <Typography sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary" }}>{t("Access")}</Typography>
              <RadioGroup
                value={form.readOnly ? "read" : "write"}
                onChange={(e) => {
                  change({ readOnly: e.target.value === "read" });
                  setSignIn(null);
                }}
              >
                <FormControlLabel value="read" control={<Radio size="small" />} label={t("Read only — back up {service} to object storage (safest)", { service })} />
                <FormControlLabel value="write" control={<Radio size="small" />} label={t("Read and write — also copy or restore from object storage into it")} />
              </RadioGroup>
            </Box>
            <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
              <Button variant="outlined" disabled={signingIn || saving} onClick={() => void doSignIn()}>
                {t("Sign in with {provider}", { provider: form.type === "onedrive" ? "Microsoft" : "Google" })}
              </Button>
              {signingIn && (
                <>
                  <CircularProgress size={16} />
                  <Typography sx={{ fontSize: 13 }}>{t("Waiting for the browser…")}</Typography>
                  <Button size="small" onClick={() => void syncJobsApi.cancelSignIn().catch(() => undefined)}>
                    {t("Cancel sign-in")}
                  </Button>
                </>
              )}
            </Stack>
            {signingIn && <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("Finish signing in in your browser, then come back here.")}</Typography>}
            {!signIn && saved && saved.kind.type === form.type && "account" in saved.kind && (
              <Typography sx={{ fontSize: 13 }}>{t("Signed in as {account}. Sign in again to change the account, access or drive.", { account: saved.kind.account })}</Typography>
            )}
            {signIn && (
              <>
                <Alert severity="success">
                  {signIn.read_only
                    ? t("Signed in as {account} (read only).", { account: signIn.account })
                    : t("Signed in as {account} (read and write).", { account: signIn.account })}
                </Alert>
                <TextField
                  select
                  size="small"
                  label={form.type === "onedrive" ? t("OneDrive or SharePoint library") : t("Drive")}
                  value={signIn.drives.some((d) => d.id === form.driveId) ? form.driveId : (signIn.drives[0]?.id ?? "")}
                  onChange={(e) => change({ driveId: e.target.value })}
                >
                  {signIn.drives.map((d) => (
                    <MenuItem key={d.id || "my-drive"} value={d.id}>
                      {d.drive_type === "my_drive" ? t("My Drive") : d.name}
                    </MenuItem>
                  ))}
                </TextField>
                {form.type === "google_drive" && (
                  <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("Google Docs, Sheets and Slides are saved as .docx, .xlsx and .pptx files.")}</Typography>
                )}
              </>
            )}
          </Stack>
        )}
        {result && (
          <Alert severity={result.ok ? "success" : "error"} sx={{ overflowWrap: "anywhere" }}>
            {result.ok ? result.text : connectionErrorText(t, result.text)}
          </Alert>
        )}
        {error && (
          <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>
            {error}
          </Alert>
        )}
        {problem && !error && <Typography sx={{ fontSize: 12, color: "warning.main" }}>{problem}</Typography>}
      </Stack>
    </BaseDialog>
  );
}
