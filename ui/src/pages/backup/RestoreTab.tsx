// The restore tab and its dialogs: a bucket folder restored to this computer or a connection (now
// or as it was), an encrypted snapshot restored into an empty folder, and a key file imported to
// open an encrypted backup on this computer. The restores run in the back end as runs of their own.
import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import MenuItem from "@mui/material/MenuItem";
import Paper from "@mui/material/Paper";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../components/BaseDialog";
import { errorText, fileDialogs, syncJobsApi } from "../../lib/api";
import { formatSize } from "../../lib/format";
import { localeTag, useT } from "../../lib/i18n";
import { useProfileStore } from "../../lib/stores";
import { FONT_MONO } from "../../lib/theme";
import { ConnectionFolderPicker, LocalFolderPicker, QueltFolderPicker, type BucketFolder } from "./pickers";
import { formatTime, kindLabel, placeKindLabel, placeLabel, relativeTimeSince } from "./rules";
import { KEY_FILE_EXTENSION, localInput, localToUtc, snapshotRestoreFolder } from "./restoreRules";
import type { ConnectionPlace, ConnectionSummary, KeyFileSummary, LocalPlace, Place, ProfileRef, Repository, RepositorySummary, Snapshot } from "./types";

const DAY_MS = 86_400_000;
const isCloud = (c: ConnectionSummary) => c.kind.type === "onedrive" || c.kind.type === "google_drive";
const readOnly = (c: ConnectionSummary) => (c.kind.type === "onedrive" || c.kind.type === "google_drive") && c.kind.read_only;

export interface RestoreTabProps {
  repositories: RepositorySummary[];
  connections: ConnectionSummary[];
  profiles: ProfileRef[];
  now: number;
  onRestoreFromStorage(): void;
  onRestoreEncrypted(repositoryId: string | null): void;
  onImport(): void;
  onSaveKey(r: RepositorySummary): void;
  onRemove(r: RepositorySummary): void;
}

export function RestoreTab(props: RestoreTabProps) {
  const t = useT();
  const { repositories, connections, profiles, now } = props;
  const boxes: [string, string, string, () => void, boolean][] = [
    [t("Files as they are"), t("Copy a folder from object storage, as it is now or as it was at a point in time, to any drive or connection."), t("Restore or download"), props.onRestoreFromStorage, false],
    [t("Encrypted snapshots"), t("Pick a snapshot of an encrypted backup and restore it, decrypted and verified, into an empty folder."), t("Restore an encrypted backup"), () => props.onRestoreEncrypted(null), !repositories.some((r) => r.has_key)],
    [t("On another computer"), t("Encrypted backups open only in Quelt Secure Data with their key file. Import the .queltkey file to restore on this computer."), t("Import key file"), props.onImport, false],
  ];
  return (
    <Stack spacing={2}>
      <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", md: "repeat(3, minmax(0, 1fr))" }, gap: 2 }}>
        {boxes.map(([title, text, button, onClick, disabled]) => (
          <Paper key={title} variant="outlined" sx={{ p: 2, display: "flex", flexDirection: "column", gap: 1 }}>
            <Typography component="h2" sx={{ fontSize: 15, fontWeight: 800 }}>{title}</Typography>
            <Typography sx={{ fontSize: 13, color: "text.secondary", flex: 1 }}>{text}</Typography>
            <Box><Button variant="outlined" disabled={disabled} onClick={onClick}>{button}</Button></Box>
          </Paper>
        ))}
      </Box>
      <Typography component="h2" sx={{ fontSize: 15, fontWeight: 800 }}>{t("Encrypted backups on this computer ({count})", { count: repositories.length })}</Typography>
      {repositories.length === 0 && <Typography sx={{ color: "text.secondary" }}>{t("None yet. An encrypted plan creates its backup, and its key, on the first run.")}</Typography>}
      {repositories.map((r) => (
        <Paper key={r.id} variant="outlined" data-testid="repository" sx={{ p: 2 }}>
          <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1.5, justifyContent: "space-between" }}>
            <Box sx={{ minWidth: 0, flex: "1 1 300px" }}>
              <Typography sx={{ fontSize: 14, fontWeight: 700, overflowWrap: "anywhere" }}>{r.name}</Typography>
              <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>{`${placeKindLabel(r.place, connections)} · ${placeLabel(r.place, connections, profiles)}`}</Typography>
              <Typography sx={{ fontSize: 12, overflowWrap: "anywhere" }}>
                {t("Key fingerprint")}: <Box component="span" sx={{ fontFamily: FONT_MONO }}>{r.fingerprint}</Box>
              </Typography>
              <Stack direction="row" spacing={0.5} sx={{ mt: 0.5, flexWrap: "wrap", rowGap: 0.5 }}>
                {r.plans.map((p) => <Chip key={p} size="small" variant="outlined" label={p} />)}
                {r.imported && <Chip size="small" label={t("Imported")} />}
              </Stack>
            </Box>
            <Stack direction="row" spacing={0.5} sx={{ flexWrap: "wrap", rowGap: 0.5, alignItems: "flex-start" }}>
              <Button size="small" disabled={!r.has_key} onClick={() => props.onSaveKey(r)}>{t("Save key file")}</Button>
              <Button size="small" disabled={!r.has_key} onClick={() => props.onRestoreEncrypted(r.id)}>{t("Restore")}</Button>
              <Button size="small" color="error" disabled={r.plans.length > 0} onClick={() => props.onRemove(r)}>{t("Remove from this computer")}</Button>
            </Stack>
          </Box>
          {!r.has_key ? (
            <Alert severity="error" sx={{ mt: 1 }}>{t("The key is missing from this computer. Import the key file to open this backup.")}</Alert>
          ) : !r.key_saved_at ? (
            <Alert severity="warning" sx={{ mt: 1 }}>{t("The key file has not been saved yet. Save it and keep it offline: without it this backup cannot be restored on another computer.")}</Alert>
          ) : (
            <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 1 }}>
              {t("Key file saved {when} ({time}).", { when: relativeTimeSince(r.key_saved_at, now), time: formatTime(r.key_saved_at) })}
            </Typography>
          )}
        </Paper>
      ))}
    </Stack>
  );
}

function StartButton({ busy, disabled, onClick, label, busyLabel }: { busy: boolean; disabled: boolean; onClick(): void; label: string; busyLabel: string }) {
  return (
    <Button variant="contained" disabled={disabled || busy} onClick={onClick} startIcon={busy ? <CircularProgress size={14} color="inherit" /> : undefined}>
      {busy ? busyLabel : label}
    </Button>
  );
}

const LOCAL = "__local__";

export function RestoreFromStorageDialog({ open, connections, source, onClose, onStarted }: { open: boolean; connections: ConnectionSummary[]; source?: BucketFolder; onClose(): void; onStarted(): void }) {
  const t = useT();
  const active = useProfileStore((s) => s.activeProfileId);
  const [folder, setFolder] = useState<BucketFolder>({ profile_id: "", bucket: "", prefix: "" });
  const [pointInTime, setPointInTime] = useState(false);
  const [at, setAt] = useState("");
  const [target, setTarget] = useState<LocalPlace | ConnectionPlace>({ kind: "local", path: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!open) return;
    setFolder(source ?? { profile_id: active ?? "", bucket: "", prefix: "" });
    setPointInTime(false);
    setAt(localInput(Date.now() - DAY_MS));
    setTarget({ kind: "local", path: "" });
    setError("");
    // Values are set once per opening.
  }, [open]);
  const writable = connections.filter((c) => !readOnly(c));
  const ready = folder.bucket !== "" && (target.kind !== "local" || target.path !== "") && (!pointInTime || at !== "");
  const start = async () => {
    setBusy(true);
    setError("");
    try {
      await syncJobsApi.restore({ profile_id: folder.profile_id, bucket: folder.bucket, prefix: folder.prefix, at: pointInTime ? localToUtc(at) : null, target });
      setBusy(false);
      onStarted();
    } catch (e) {
      setBusy(false);
      setError(errorText(e));
    }
  };
  return (
    <BaseDialog open={open} onClose={onClose} closeDisabled={busy} maxWidth="md" title={t("Restore or download from object storage")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <StartButton busy={busy} disabled={!ready} onClick={() => void start()} label={t("Start")} busyLabel={t("Starting…")} />
        </>
      }>
      <Stack spacing={2}>
        <Typography sx={{ fontSize: 13, color: "text.secondary" }}>
          {t("Copies a folder from object storage to any drive of this computer (for example a USB drive to take away) or to a server, OneDrive or Google Drive. Files it would overwrite there are first moved to the .quelt-archive folder.")}
        </Typography>
        <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("From object storage")}</Typography>
        <QueltFolderPicker value={folder} allowNew={false} emptyText={t("No subfolders. The whole folder shown above is copied.")} onChange={setFolder} />
        <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("Which files")}</Typography>
        <RadioGroup value={pointInTime ? "at" : "now"} onChange={(e) => setPointInTime(e.target.value === "at")}>
          <FormControlLabel value="now" control={<Radio size="small" />} label={t("The current files")} />
          <FormControlLabel value="at" control={<Radio size="small" />} label={t("The files as they were at a point in time (before ransomware or a mistake)")} />
        </RadioGroup>
        {pointInTime && (
          <TextField size="small" type="datetime-local" label={t("Point in time")} value={at} onChange={(e) => setAt(e.target.value)}
            helperText={t("Needs versioning on the bucket. Files deleted later are brought back; newer changes are left out.")} slotProps={{ inputLabel: { shrink: true } }} />
        )}
        <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("To")}</Typography>
        <TextField select size="small" label={t("Place")} value={target.kind === "local" ? LOCAL : target.connection_id}
          onChange={(e) => setTarget(e.target.value === LOCAL ? { kind: "local", path: "" } : { kind: "connection", connection_id: e.target.value, path: "" })}>
          <MenuItem value={LOCAL}>{t("Folder on this computer")}</MenuItem>
          {writable.map((c) => <MenuItem key={c.id} value={c.id}>{`${c.name} · ${kindLabel(c.kind)}`}</MenuItem>)}
        </TextField>
        {target.kind === "local" ? (
          <LocalFolderPicker path={target.path} title={t("Choose where to put the files")} hint={t("Any drive works: internal, USB, external or a mounted NAS share.")} onChange={(path) => setTarget({ kind: "local", path })} />
        ) : (
          <ConnectionFolderPicker connectionId={target.connection_id} path={target.path} allowNew onChange={(path) => setTarget({ ...target, path })} />
        )}
        {error && <Alert severity="error">{error}</Alert>}
      </Stack>
    </BaseDialog>
  );
}

export function EncryptedRestoreDialog({ open, repositories, connections, profiles, preselected, engineVersion = null, onClose, onStarted }: { open: boolean; repositories: RepositorySummary[]; connections: ConnectionSummary[]; profiles: ProfileRef[]; preselected: string | null; engineVersion?: string | null; onClose(): void; onStarted(): void }) {
  const t = useT();
  const offered = repositories.filter((r) => r.has_key);
  const [chosen, setChosen] = useState("");
  const [snapshots, setSnapshots] = useState<{ repository: string; list: Snapshot[] } | null>(null);
  const [snapshot, setSnapshot] = useState("");
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!open) return;
    setChosen(preselected && offered.some((r) => r.id === preselected) ? preselected : (offered[0]?.id ?? ""));
    setFolder("");
    // Chosen once per opening.
  }, [open, preselected]);
  useEffect(() => {
    if (!open || !chosen) return;
    let current = true;
    setSnapshots(null);
    setSnapshot("");
    setError("");
    (syncJobsApi.listSnapshots(chosen) as Promise<Snapshot[]>).then(
      (list) => {
        if (!current) return;
        setSnapshots({ repository: chosen, list: list ?? [] });
        setSnapshot(list?.[0]?.id ?? "");
      },
      (e) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [open, chosen]);
  const list = snapshots?.repository === chosen ? snapshots.list : null;
  const picked = list?.find((s) => s.id === snapshot);
  const root = picked?.paths.length === 1 ? (picked.paths[0] ?? null) : null;
  const start = async () => {
    if (!picked) return;
    setBusy(true);
    setError("");
    try {
      await syncJobsApi.restoreSnapshot({ repository_id: chosen, snapshot_id: picked.id, root, target: folder });
      setBusy(false);
      onStarted();
    } catch (e) {
      setBusy(false);
      setError(errorText(e));
    }
  };
  const when = (s: Snapshot) => {
    const d = new Date(s.time);
    return Number.isNaN(d.getTime()) ? s.time : d.toLocaleString(localeTag());
  };
  return (
    <BaseDialog open={open} onClose={onClose} closeDisabled={busy} maxWidth="md" title={t("Restore an encrypted backup")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <StartButton busy={busy} disabled={!chosen || !picked || !folder} onClick={() => void start()} label={t("Restore")} busyLabel={t("Starting…")} />
        </>
      }>
      {offered.length === 0 ? (
        <Typography>{t("No encrypted backup can be opened on this computer. Import its key file first.")}</Typography>
      ) : (
        <Stack spacing={2}>
          <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{t("Choose a snapshot: the folder as it was at that time is decrypted, verified and written into an empty folder on this computer.")}</Typography>
          <TextField select size="small" label={t("Encrypted backup")} value={chosen} onChange={(e) => setChosen(e.target.value)}>
            {offered.map((r) => <MenuItem key={r.id} value={r.id}>{`${r.name} · ${placeLabel(r.place, connections, profiles)}`}</MenuItem>)}
          </TextField>
          <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("Snapshot")}</Typography>
          {list === null && !error ? (
            <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}><CircularProgress size={16} /><Typography>{t("Loading…")}</Typography></Stack>
          ) : list && list.length === 0 ? (
            <Typography sx={{ color: "text.secondary" }}>{t("No snapshots yet.")}</Typography>
          ) : list ? (
            <RadioGroup value={snapshot} onChange={(e) => setSnapshot(e.target.value)} sx={{ maxHeight: 260, overflow: "auto", flexWrap: "nowrap" }}>
              {list.map((s) => (
                <FormControlLabel key={s.id} value={s.id} control={<Radio size="small" />} label={
                  <Box sx={{ minWidth: 0 }}>
                    <Typography sx={{ fontSize: 13 }}>{`${when(s)} · ${s.short_id}`}</Typography>
                    <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>
                      {[s.hostname, s.paths.join(", ")].join(" · ") + (s.summary ? ` · ${t("{count} files", { count: s.summary.total_files_processed })}, ${formatSize(s.summary.total_bytes_processed)}` : "")}
                    </Typography>
                  </Box>
                } />
              ))}
            </RadioGroup>
          ) : null}
          <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("To")}</Typography>
          <LocalFolderPicker path={folder} title={t("Choose an empty folder")} hint={t("Choose an empty folder, on any drive. Nothing there is overwritten.")} onChange={setFolder} />
          {folder && picked && <Typography sx={{ fontSize: 13, overflowWrap: "anywhere" }}>{t("The files are restored into {folder}.", { folder: snapshotRestoreFolder(folder, root, engineVersion) })}</Typography>}
          {error && <Alert severity="error">{error}</Alert>}
        </Stack>
      )}
    </BaseDialog>
  );
}

type ImportWhere = "local" | "server";

export function ImportKeyFileDialog({ open, connections, profiles, onClose, onImported }: { open: boolean; connections: ConnectionSummary[]; profiles: ProfileRef[]; onClose(): void; onImported(name: string): void }) {
  const t = useT();
  const active = useProfileStore((s) => s.activeProfileId);
  const servers = connections.filter((c) => !isCloud(c));
  const [path, setPath] = useState("");
  const [summary, setSummary] = useState<KeyFileSummary | null>(null);
  const [where, setWhere] = useState<ImportWhere>("local");
  const [localPath, setLocalPath] = useState("");
  const [serverPath, setServerPath] = useState("");
  const [connection, setConnection] = useState("");
  const [profile, setProfile] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!open) return;
    setPath("");
    setSummary(null);
    setError("");
    setProfile(active ?? "");
    // Reset once per opening.
  }, [open]);
  const choose = async () => {
    setError("");
    let chosen: string | null;
    try {
      chosen = await fileDialogs.chooseFile(t("Import a key file"), [{ name: t("Quelt Secure Data key file"), extensions: [KEY_FILE_EXTENSION] }]);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (chosen === null) return;
    try {
      const read = (await syncJobsApi.readKeyFile(chosen)) as KeyFileSummary;
      setPath(chosen);
      setSummary(read);
      setWhere(read.kind === "server" ? "server" : "local");
      setLocalPath(read.kind === "local" ? read.path : "");
      setServerPath(read.kind === "server" ? read.path : "");
      setConnection(servers[0]?.id ?? "");
    } catch (e) {
      setPath("");
      setSummary(null);
      setError(errorText(e));
    }
  };
  let place: Place | null = null;
  if (summary?.kind === "storage") place = profile ? { kind: "storage", profile_id: profile, bucket: summary.bucket, prefix: summary.prefix } : null;
  else if (summary && where === "local") place = localPath ? { kind: "local", path: localPath } : null;
  else if (summary) place = connection && serverPath ? { kind: "connection", connection_id: connection, path: serverPath } : null;
  const open_ = async () => {
    if (!place) return;
    setBusy(true);
    setError("");
    try {
      const repository = (await syncJobsApi.importKeyFile(path, place)) as Repository;
      setBusy(false);
      onImported(repository.name);
    } catch (e) {
      setBusy(false);
      setError(errorText(e));
    }
  };
  const savedAt = summary ? new Date(summary.created_at) : null;
  const rows: [string, string, boolean?][] = summary
    ? [
        [t("Backup"), summary.name],
        summary.kind === "storage" ? [t("Bucket and folder"), `${summary.bucket}/${summary.prefix}`] : [t("Was in"), `${summary.server ? `${summary.server}: ` : ""}${summary.path}`],
        ...(summary.endpoint ? [[t("Storage"), summary.endpoint] as [string, string]] : []),
        [t("Key fingerprint"), summary.fingerprint, true],
        [t("Saved"), savedAt && !Number.isNaN(savedAt.getTime()) ? savedAt.toLocaleString(localeTag()) : summary.created_at],
      ]
    : [];
  return (
    <BaseDialog open={open} onClose={onClose} closeDisabled={busy} maxWidth="sm" title={t("Import a key file")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <StartButton busy={busy} disabled={!place} onClick={() => void open_()} label={t("Open the backup")} busyLabel={t("Opening…")} />
        </>
      }>
      <Stack spacing={2}>
        <Typography sx={{ fontSize: 13, color: "text.secondary" }}>
          {t("On a new or reinstalled computer, the key file (.queltkey) opens an encrypted backup so you can restore it. The file holds the decryption key only; choose where the backup is and how to reach it.")}
        </Typography>
        <Box><Button variant="outlined" disabled={busy} onClick={() => void choose()}>{t("Choose key file…")}</Button></Box>
        {summary && (
          <Box component="dl" sx={{ display: "grid", gridTemplateColumns: "max-content minmax(0, 1fr)", columnGap: 2, rowGap: 0.5, m: 0 }}>
            {rows.map(([label, value, mono]) => (
              <Box key={label} sx={{ display: "contents" }}>
                <Typography component="dt" sx={{ fontSize: 13, color: "text.secondary" }}>{label}</Typography>
                <Typography component="dd" sx={{ fontSize: 13, m: 0, overflowWrap: "anywhere", fontFamily: mono ? FONT_MONO : undefined }}>{value}</Typography>
              </Box>
            ))}
          </Box>
        )}
        {summary?.kind === "storage" && (
          <TextField select size="small" label={t("Storage connection")} value={profile} onChange={(e) => setProfile(e.target.value)}>
            {profiles.map((p) => <MenuItem key={p.id} value={p.id}>{p.name}</MenuItem>)}
          </TextField>
        )}
        {summary && summary.kind !== "storage" && (
          <>
            <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("The backup is now")}</Typography>
            <RadioGroup value={where} onChange={(e) => setWhere(e.target.value as ImportWhere)}>
              <FormControlLabel value="local" control={<Radio size="small" />} label={t("In a folder of this computer")} />
              <FormControlLabel value="server" disabled={servers.length === 0} control={<Radio size="small" />} label={t("On a server connection")} />
            </RadioGroup>
            {where === "local" ? (
              <LocalFolderPicker path={localPath} title={t("Choose the folder of the encrypted backup")} hint={t("The folder that holds the backup (with its config file and data folder), on a USB drive, for example.")} onChange={setLocalPath} />
            ) : (
              <>
                <TextField select size="small" label={t("Connection")} value={connection} onChange={(e) => { setConnection(e.target.value); setServerPath(""); }}>
                  {servers.map((c) => <MenuItem key={c.id} value={c.id}>{`${c.name} · ${kindLabel(c.kind)}`}</MenuItem>)}
                </TextField>
                {connection && <ConnectionFolderPicker connectionId={connection} path={serverPath} allowNew={false} onChange={setServerPath} />}
              </>
            )}
          </>
        )}
        {error && <Alert severity="error">{error}</Alert>}
      </Stack>
    </BaseDialog>
  );
}
