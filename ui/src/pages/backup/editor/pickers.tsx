// The connection select and the three folder pickers of the backup forms: a folder in a bucket,
// a folder on a connection, a folder on this computer. Folder names from storage and servers are
// shown as text only. The inside of an encrypted backup is one entry that says what it is.
import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Breadcrumbs from "@mui/material/Breadcrumbs";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Link from "@mui/material/Link";
import List from "@mui/material/List";
import ListItemButton from "@mui/material/ListItemButton";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import FolderOutlined from "@mui/icons-material/FolderOutlined";
import LockOutlined from "@mui/icons-material/LockOutlined";
import { errorText, fileDialogs, quickUploadApi, syncJobsApi } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { useProfileDialogStore, useProfileStore } from "../../../lib/stores";
import { FONT_MONO } from "../../../lib/theme";
import { bucketFolderNames, connectionErrorText, isEncryptedBackupListing, newFolderName, pathSegments } from "./connectionRules";
import { connectionDetail, joinPath, kindLabel, type ConnectionSummary, type ConnectionType } from "./shared";

export const ADD_CONNECTION = "__add__";
const LIST_HEIGHT = 180;

export function ConnectionSelect(props: {
  label: string;
  types: ConnectionType[];
  connections: ConnectionSummary[];
  value: string;
  disabledIds?: string[];
  helperText?: string;
  onChange(id: string): void;
  onAdd(): void;
}) {
  const t = useT();
  const listed = props.connections.filter((c) => props.types.includes(c.kind.type));
  const value = listed.some((c) => c.id === props.value) ? props.value : "";
  return (
    <TextField
      select
      size="small"
      fullWidth
      label={props.label}
      value={value}
      helperText={props.helperText}
      onChange={(e) => (e.target.value === ADD_CONNECTION ? props.onAdd() : props.onChange(e.target.value))}
    >
      {listed.map((c) => (
        <MenuItem key={c.id} value={c.id} disabled={props.disabledIds?.includes(c.id)} sx={{ whiteSpace: "normal", overflowWrap: "anywhere" }}>
          {[c.name, kindLabel(c.kind), connectionDetail(c.kind)].join(" · ")}
        </MenuItem>
      ))}
      <MenuItem value={ADD_CONNECTION}>{t("Add connection…")}</MenuItem>
    </TextField>
  );
}

/** The folder list and the new-folder input shared by the two remote pickers. */
function FolderList(props: {
  loading: boolean;
  error?: string;
  folders: { key: string; name: string }[];
  /** The listed folder is an encrypted backup: its inside is one entry, not folders to open or add to. */
  encryptedBackup?: boolean;
  emptyText: string;
  onOpen(key: string): void;
  allowNew: boolean;
  newDisabled?: boolean;
  onNew(name: string): void;
}) {
  const t = useT();
  const [text, setText] = useState("");
  const add = () => {
    const name = newFolderName(text);
    if (name === null) return;
    props.onNew(name);
    setText("");
  };
  return (
    <Box>
      {props.error ? (
        <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>
          {props.error}
        </Alert>
      ) : (
      <Box aria-label={t("Folders")} role="list" sx={{ maxHeight: LIST_HEIGHT, overflowY: "auto", border: 1, borderColor: "divider", borderRadius: 1 }}>
        {props.loading ? (
          <Stack direction="row" spacing={1} sx={{ alignItems: "center", p: 1.25 }}>
            <CircularProgress size={14} />
            <Typography sx={{ fontSize: 13 }}>{t("Loading folders…")}</Typography>
          </Stack>
        ) : props.encryptedBackup ? (
          <Stack direction="row" spacing={1} role="listitem" data-testid="encrypted-backup-entry" sx={{ alignItems: "flex-start", p: 1.25 }}>
            <LockOutlined fontSize="small" color="primary" sx={{ mt: 0.25 }} />
            <Box sx={{ minWidth: 0 }}>
              <Typography sx={{ fontSize: 13, fontWeight: 600 }}>{t("Encrypted backup")}</Typography>
              <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                {t("This folder holds an encrypted backup (its config file and the data, index, keys and snapshots folders). Its files open only by restoring a snapshot; nothing is written inside it.")}
              </Typography>
            </Box>
          </Stack>
        ) : props.folders.length === 0 ? (
          <Typography sx={{ fontSize: 13, color: "text.secondary", p: 1.25 }}>{props.emptyText}</Typography>
        ) : (
          <List dense disablePadding>
            {props.folders.map((f) => (
              <ListItemButton key={f.key} role="listitem" onClick={() => props.onOpen(f.key)} sx={{ gap: 1 }}>
                <FolderOutlined fontSize="small" color="primary" />
                <Typography sx={{ fontSize: 13, overflowWrap: "anywhere" }}>{f.name}</Typography>
              </ListItemButton>
            ))}
          </List>
        )}
      </Box>
      )}
      {props.allowNew && !props.encryptedBackup && (
        <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
          <TextField
            size="small"
            fullWidth
            placeholder={t("New folder")}
            value={text}
            disabled={props.newDisabled}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
            slotProps={{ htmlInput: { "aria-label": t("New folder name") } }}
          />
          <Button variant="outlined" size="small" disabled={text.trim() === "" || props.newDisabled} onClick={add}>
            {t("Add")}
          </Button>
        </Stack>
      )}
    </Box>
  );
}

export interface BucketFolder {
  profile_id: string;
  bucket: string;
  prefix: string;
}

export function QueltFolderPicker(props: { value: BucketFolder; allowNew?: boolean; emptyText?: string; onChange(v: BucketFolder): void }) {
  const t = useT();
  const { value, onChange } = props;
  const allProfiles = useProfileStore((s) => s.profiles);
  const locked = useProfileStore((s) => s.lockedProfileIds);
  const showProfileDialog = useProfileDialogStore((s) => s.show);
  const profiles = allProfiles.filter((p) => !locked.includes(p.id));
  const [buckets, setBuckets] = useState<string[]>([]);
  const [bucketsLoading, setBucketsLoading] = useState(false);
  const [bucketError, setBucketError] = useState("");
  const [folders, setFolders] = useState<string[]>([]);
  const [foldersLoading, setFoldersLoading] = useState(false);
  const bucketRequest = useRef(0);
  const folderRequest = useRef(0);
  const latest = useRef(value);
  latest.current = value;

  useEffect(() => {
    if (!value.profile_id) return;
    const ticket = ++bucketRequest.current;
    setBucketsLoading(true);
    setBucketError("");
    quickUploadApi.listBuckets(value.profile_id).then(
      (list) => {
        if (ticket !== bucketRequest.current) return;
        const names = (list as string[]) ?? [];
        setBuckets(names);
        setBucketsLoading(false);
        const now = latest.current;
        if (now.bucket === "" && names.length > 0) onChange({ ...now, bucket: names[0]!, prefix: "" });
      },
      (e) => {
        if (ticket !== bucketRequest.current) return;
        setBuckets([]);
        setBucketsLoading(false);
        setBucketError(t("Could not list buckets: {error}", { error: errorText(e) }));
      },
    );
    // An answer that comes after the picker is gone (another kind of destination chosen
    // meanwhile) or after another profile was chosen changes nothing.
    return () => {
      bucketRequest.current++;
    };
    // The profile alone decides the bucket list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value.profile_id]);

  useEffect(() => {
    if (!value.profile_id || !value.bucket) {
      setFolders([]);
      return;
    }
    const ticket = ++folderRequest.current;
    setFoldersLoading(true);
    quickUploadApi.listFolders(value.profile_id, value.bucket, value.prefix).then(
      (list) => {
        if (ticket !== folderRequest.current) return;
        setFolders((list as string[]) ?? []);
        setFoldersLoading(false);
      },
      () => {
        if (ticket !== folderRequest.current) return;
        setFolders([]);
        setFoldersLoading(false);
      },
    );
  }, [value.profile_id, value.bucket, value.prefix]);

  if (profiles.length === 0)
    return (
      <Alert severity="info" action={<Button size="small" onClick={showProfileDialog}>{t("Connect Account")}</Button>}>
        {t("Connect an object storage account to back up to it.")}
      </Alert>
    );

  const bucketFolders = bucketFolderNames(value.prefix, folders).map((f) => ({ key: f.prefix, name: f.name }));
  const bucketHelp = bucketsLoading ? t("Loading…") : buckets.length === 0 && value.profile_id ? t("No buckets") : undefined;
  return (
    <Stack spacing={1.5}>
      <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: { xs: "minmax(0, 1fr)", sm: "repeat(2, minmax(0, 1fr))" } }}>
        <TextField
          select
          size="small"
          label={t("Storage profile")}
          value={profiles.some((p) => p.id === value.profile_id) ? value.profile_id : ""}
          onChange={(e) => onChange({ profile_id: e.target.value, bucket: "", prefix: "" })}
        >
          {profiles.map((p) => (
            <MenuItem key={p.id} value={p.id}>
              {p.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          select
          size="small"
          label={t("Bucket")}
          value={buckets.includes(value.bucket) ? value.bucket : ""}
          disabled={bucketsLoading || buckets.length === 0}
          helperText={bucketHelp}
          onChange={(e) => onChange({ ...value, bucket: e.target.value, prefix: "" })}
        >
          {buckets.map((b) => (
            <MenuItem key={b} value={b}>
              {b}
            </MenuItem>
          ))}
        </TextField>
      </Box>
      {bucketError && <Alert severity="error">{bucketError}</Alert>}
      {value.bucket && (
        <>
          <Breadcrumbs aria-label={t("Object storage folder")} sx={{ fontSize: 13, "& ol": { flexWrap: "wrap" } }}>
            <Link component="button" type="button" underline="hover" onClick={() => onChange({ ...value, prefix: "" })} sx={{ fontFamily: FONT_MONO, fontSize: 13 }}>
              {value.bucket}
            </Link>
            {pathSegments(value.prefix, true).map((s) => (
              <Link key={s.path} component="button" type="button" underline="hover" onClick={() => onChange({ ...value, prefix: s.path })} sx={{ fontSize: 13, overflowWrap: "anywhere" }}>
                {s.name}
              </Link>
            ))}
          </Breadcrumbs>
          <FolderList
            loading={foldersLoading}
            folders={bucketFolders}
            encryptedBackup={value.prefix !== "" && isEncryptedBackupListing(bucketFolders.map((f) => f.name))}
            emptyText={props.emptyText ?? t("No folders here. The job uses this location, or add a folder.")}
            onOpen={(prefix) => onChange({ ...value, prefix })}
            allowNew={props.allowNew ?? true}
            onNew={(name) => onChange({ ...value, prefix: `${value.prefix}${name}/` })}
          />
        </>
      )}
    </Stack>
  );
}

export function ConnectionFolderPicker(props: { connectionId: string; path: string; allowNew?: boolean; onChange(path: string): void }) {
  const t = useT();
  const { connectionId, path } = props;
  const [answer, setAnswer] = useState<{ key: string; folders: string[]; error: string } | null>(null);
  const key = `${connectionId}\n${path}`;

  useEffect(() => {
    let current = true;
    syncJobsApi.listFolders(connectionId, path).then(
      (list) => current && setAnswer({ key, folders: (list as string[]) ?? [], error: "" }),
      (e) => current && setAnswer({ key, folders: [], error: errorText(e) }),
    );
    return () => {
      current = false;
    };
  }, [connectionId, path, key]);

  // An answer is shown only for the connection and path it was asked for.
  const shown = answer?.key === key ? answer : null;
  return (
    <Stack spacing={1}>
      <Breadcrumbs aria-label={t("Connection folder")} sx={{ fontSize: 13, "& ol": { flexWrap: "wrap" } }}>
        <Link component="button" type="button" underline="hover" onClick={() => props.onChange("")} sx={{ fontSize: 13 }}>
          {t("Top level")}
        </Link>
        {pathSegments(path, false).map((s) => (
          <Link key={s.path} component="button" type="button" underline="hover" onClick={() => props.onChange(s.path)} sx={{ fontSize: 13, overflowWrap: "anywhere" }}>
            {s.name}
          </Link>
        ))}
      </Breadcrumbs>
      <FolderList
        loading={shown === null}
        error={shown?.error ? connectionErrorText(t, shown.error) : undefined}
        folders={(shown?.folders ?? []).map((name) => ({ key: name, name }))}
        encryptedBackup={path.replace(/^\/+/, "") !== "" && isEncryptedBackupListing(shown?.folders ?? [])}
        emptyText={t("No folders here.")}
        onOpen={(name) => props.onChange(joinPath(path, name))}
        allowNew={props.allowNew ?? true}
        newDisabled={!!shown?.error}
        onNew={(name) => props.onChange(joinPath(path, name))}
      />
    </Stack>
  );
}

export function LocalFolderPicker(props: { path: string; title: string; hint?: string; onChange(path: string): void }) {
  const t = useT();
  const [error, setError] = useState("");
  const choose = async () => {
    setError("");
    try {
      const chosen = await fileDialogs.chooseFolders(props.title, false);
      if (chosen?.[0]) props.onChange(chosen[0]);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Stack spacing={1}>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", minWidth: 0 }}>
        <Button variant="outlined" size="small" startIcon={<FolderOutlined />} onClick={() => void choose()} sx={{ flexShrink: 0 }}>
          {t("Choose folder")}
        </Button>
        <Typography sx={{ fontSize: 13, fontFamily: props.path ? FONT_MONO : undefined, color: props.path ? "text.primary" : "text.secondary", overflowWrap: "anywhere", minWidth: 0 }}>
          {props.path || t("No folder chosen")}
        </Typography>
      </Stack>
      {error && <Alert severity="error">{error}</Alert>}
      <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
        {props.hint ?? t("Any drive works: internal, USB, external or a mounted NAS share. If the drive is not connected when the job runs, the run is skipped, never treated as an empty folder.")}
      </Typography>
    </Stack>
  );
}
