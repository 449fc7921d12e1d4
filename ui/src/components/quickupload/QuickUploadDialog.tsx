// Files handed over from the file manager or a second start wait here for a destination: a pinned
// one, or any profile, bucket and folder. Requests are answered one at a time, oldest first.
import { useEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import Breadcrumbs from "@mui/material/Breadcrumbs";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import Link from "@mui/material/Link";
import List from "@mui/material/List";
import ListItemButton from "@mui/material/ListItemButton";
import MenuItem from "@mui/material/MenuItem";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import FolderOutlined from "@mui/icons-material/FolderOutlined";
import InsertDriveFileOutlined from "@mui/icons-material/InsertDriveFileOutlined";
import PushPinOutlined from "@mui/icons-material/PushPinOutlined";
import { BaseDialog } from "../BaseDialog";
import { errorText, isDesktopApp, PINNED_DESTINATIONS_EVENT, QUICK_UPLOAD_QUEUED_EVENT, QUICK_UPLOAD_REQUEST_EVENT, quickUploadApi } from "../../lib/api";
import { useT } from "../../lib/i18n";
import { listen } from "../../lib/ipc";
import { toast, useProfileStore } from "../../lib/stores";
import { FONT_MONO } from "../../lib/theme";
import {
  addFolder, baseName, countsText, destinationLabel, folderTrail, queuedText,
  type PinnedDestination, type QuickUploadQueued, type QuickUploadRequest,
} from "./quickUploadRules";

type Choice = { kind: "pin"; id: string } | { kind: "custom" };
const SHOWN_ITEMS = 50;

export function QuickUploadDialog() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const [requests, setRequests] = useState<QuickUploadRequest[]>([]);
  const [pins, setPins] = useState<PinnedDestination[]>([]);
  const [choice, setChoice] = useState<Choice>({ kind: "custom" });
  const [profileId, setProfileId] = useState("");
  const [buckets, setBuckets] = useState<string[]>([]);
  const [bucket, setBucket] = useState("");
  const [prefix, setPrefix] = useState("");
  const [folders, setFolders] = useState<string[]>([]);
  const [newFolder, setNewFolder] = useState("");
  const [pin, setPin] = useState(true);
  const [loadingBuckets, setLoadingBuckets] = useState(false);
  const [loadingFolders, setLoadingFolders] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const initialisedFor = useRef("");

  const current = requests[0];
  const usablePins = pins.filter((p) => profiles.some((x) => x.id === p.profile_id));
  const profileName = (id: string) => profiles.find((p) => p.id === id)?.name ?? t("Removed profile");

  useEffect(() => {
    if (!isDesktopApp()) return;
    let live = true;
    const offs: (() => void)[] = [];
    const loadRequests = () =>
      quickUploadApi.listRequests().then(
        (r) => live && setRequests(r as QuickUploadRequest[]),
        (e) => console.error("Upload requests unavailable:", e),
      );
    void loadRequests();
    quickUploadApi.listPins<PinnedDestination[]>().then(
      (p) => live && setPins(p),
      (e) => console.error("Pinned destinations unavailable:", e),
    );
    const keep = (p: Promise<() => void>) =>
      p.then((off) => (live ? offs.push(off) : off()), (e) => console.error("Could not listen for quick uploads:", e));
    keep(listen(QUICK_UPLOAD_REQUEST_EVENT, () => live && void loadRequests()));
    keep(listen<PinnedDestination[]>(PINNED_DESTINATIONS_EVENT, (p) => live && setPins(p)));
    keep(listen<QuickUploadQueued>(QUICK_UPLOAD_QUEUED_EVENT, (q) => live && void toast.success(queuedText(t, q.count), `s3://${q.bucket}/${q.prefix}`)));
    return () => {
      live = false;
      offs.splice(0).forEach((f) => f());
    };
    // `t` only names the toast; the wiring happens once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new current request: set its choice up again.
  useEffect(() => {
    if (!current || current.request_id === initialisedFor.current || profiles.length === 0) return;
    initialisedFor.current = current.request_id;
    setError("");
    setNewFolder("");
    setChoice(usablePins[0] ? { kind: "pin", id: usablePins[0].id } : { kind: "custom" });
    setProfileId((id) => (profiles.some((p) => p.id === id) ? id : (profiles.find((p) => p.id === activeId)?.id ?? profiles[0]!.id)));
  }, [current, profiles, activeId, usablePins]);

  const requestId = current?.request_id;
  useEffect(() => {
    if (!requestId || !profileId) return;
    let live = true;
    setLoadingBuckets(true);
    setBuckets([]);
    quickUploadApi.listBuckets(profileId).then(
      (list) => {
        if (!live) return;
        const names = list as string[];
        setBuckets(names);
        setBucket((b) => (names.includes(b) ? b : (names[0] ?? "")));
      },
      (e) => live && setError(t("Could not list buckets: {error}", { error: errorText(e) })),
    ).finally(() => live && setLoadingBuckets(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId, profileId]);

  useEffect(() => setPrefix(""), [profileId, bucket]);

  useEffect(() => {
    if (!requestId || !profileId || !bucket) return setFolders([]);
    let live = true;
    setLoadingFolders(true);
    quickUploadApi.listFolders(profileId, bucket, prefix).then(
      (list) => live && setFolders(list as string[]),
      (e) => {
        if (!live) return;
        setFolders([]);
        setError(t("Could not list folders: {error}", { error: errorText(e) }));
      },
    ).finally(() => live && setLoadingFolders(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId, profileId, bucket, prefix]);

  if (!current) return null;

  const chosenPin = choice.kind === "pin" ? usablePins.find((p) => p.id === choice.id) : undefined;
  const destination =
    choice.kind === "pin"
      ? chosenPin && { profileId: chosenPin.profile_id, bucket: chosenPin.bucket, prefix: chosenPin.prefix, pin: false }
      : profileId && bucket ? { profileId, bucket, prefix, pin } : undefined;

  const drop = (id: string) => setRequests((r) => r.filter((x) => x.request_id !== id));
  const submit = async () => {
    if (!destination || submitting) return;
    setSubmitting(true);
    setError("");
    try {
      const count = (await quickUploadApi.submit(current.request_id, destination.profileId, destination.bucket, destination.prefix, destination.pin)) as number;
      toast.success(queuedText(t, count), `s3://${destination.bucket}/${destination.prefix}`);
      drop(current.request_id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSubmitting(false);
    }
  };
  const cancel = () => {
    if (submitting) return;
    const id = current.request_id;
    quickUploadApi.cancel(id).catch(() => undefined);
    drop(id);
  };
  const add = () => {
    const next = addFolder(prefix, newFolder);
    if (next === null) return;
    setPrefix(next);
    setNewFolder("");
  };

  const counts = countsText(t, current.files, current.folders);
  const more = current.items.length - SHOWN_ITEMS;
  return (
    <BaseDialog
      open
      onClose={cancel}
      closeDisabled={submitting}
      title={t("Upload with Quelt Secure Data")}
      actions={
        <>
          {requests.length > 1 && <Typography variant="body2" sx={{ mr: "auto", color: "text.secondary" }}>{t("{count} more waiting", { count: requests.length - 1 })}</Typography>}
          <Button onClick={cancel} disabled={submitting}>{t("Cancel")}</Button>
          <Button variant="contained" disabled={!destination || submitting} onClick={() => void submit()} startIcon={submitting ? <CircularProgress size={14} color="inherit" /> : undefined}>
            {t("Upload")}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Box>
          {counts && <Typography sx={{ fontWeight: 700, mb: 0.5 }} data-testid="quick-upload-counts">{counts}</Typography>}
          <Box sx={{ maxHeight: 140, overflowY: "auto", border: 1, borderColor: "divider", borderRadius: 2, px: 1, py: 0.5 }}>
            {current.items.slice(0, SHOWN_ITEMS).map((item) => (
              <Tooltip key={item.path} title={item.path} placement="bottom-start">
                <Box sx={{ display: "flex", gap: 0.75, alignItems: "center", py: 0.25 }}>
                  {item.is_dir ? <FolderOutlined sx={{ fontSize: 16, color: "primary.main" }} /> : <InsertDriveFileOutlined sx={{ fontSize: 16, color: "text.secondary" }} />}
                  <Typography noWrap variant="body2">{baseName(item.path)}</Typography>
                </Box>
              </Tooltip>
            ))}
            {more > 0 && <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("and {count} more", { count: more })}</Typography>}
          </Box>
        </Box>
        {usablePins.length > 0 && (
          <Box>
            <Typography sx={{ fontWeight: 700 }}>{t("Pinned destinations")}</Typography>
            <RadioGroup value={choice.kind === "pin" ? choice.id : "custom"} onChange={(e) => setChoice(e.target.value === "custom" ? { kind: "custom" } : { kind: "pin", id: e.target.value })}>
              {usablePins.map((p) => (
                <FormControlLabel key={p.id} value={p.id} control={<Radio size="small" />} disabled={submitting}
                  label={<Box sx={{ display: "flex", gap: 0.5, alignItems: "center" }}><PushPinOutlined sx={{ fontSize: 14 }} />{destinationLabel(profileName(p.profile_id), p.bucket, p.prefix)}</Box>} />
              ))}
              <FormControlLabel value="custom" control={<Radio size="small" />} label={t("Another destination")} disabled={submitting} />
            </RadioGroup>
          </Box>
        )}
        {choice.kind === "custom" && (profiles.length === 0 ? (
          <Typography>{t("Add a profile first, then try again.")}</Typography>
        ) : (
          <Stack spacing={1.5}>
            <Box sx={{ display: "flex", gap: 1.5 }}>
              <TextField select size="small" label={t("Profile")} value={profileId} onChange={(e) => setProfileId(e.target.value)} sx={{ flex: 1 }} disabled={submitting}>
                {profiles.map((p) => <MenuItem key={p.id} value={p.id}>{p.name}</MenuItem>)}
              </TextField>
              <TextField select size="small" label={t("Bucket")} value={buckets.includes(bucket) ? bucket : ""} onChange={(e) => setBucket(e.target.value)} sx={{ flex: 1 }}
                disabled={submitting || loadingBuckets || buckets.length === 0}
                helperText={!loadingBuckets && buckets.length === 0 ? t("No buckets in this profile") : undefined}>
                {buckets.map((b) => <MenuItem key={b} value={b}>{b}</MenuItem>)}
              </TextField>
            </Box>
            {bucket && (
              <Box>
                <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{t("Folder")}</Typography>
                <Breadcrumbs sx={{ fontSize: 13 }}>
                  <Link component="button" type="button" onClick={() => setPrefix("")}>{bucket}</Link>
                  {folderTrail(prefix).map((p) => (
                    <Link key={p.prefix} component="button" type="button" onClick={() => setPrefix(p.prefix)}>{p.label}</Link>
                  ))}
                </Breadcrumbs>
                <Box sx={{ maxHeight: 150, overflowY: "auto", border: 1, borderColor: "divider", borderRadius: 2, mt: 0.5 }}>
                  {loadingFolders ? (
                    <Box sx={{ p: 1.5, textAlign: "center" }}><CircularProgress size={18} /></Box>
                  ) : folders.length === 0 ? (
                    <Typography variant="body2" sx={{ p: 1, color: "text.secondary" }}>{t("No sub-folders. Files go here.")}</Typography>
                  ) : (
                    <List dense disablePadding>
                      {folders.map((f) => (
                        <ListItemButton key={f} onClick={() => setPrefix(f)} disabled={submitting}>
                          <FolderOutlined sx={{ fontSize: 16, mr: 1, color: "primary.main" }} />
                          <Typography variant="body2" noWrap>{baseName(f)}</Typography>
                        </ListItemButton>
                      ))}
                    </List>
                  )}
                </Box>
                <Box component="form" onSubmit={(e) => (e.preventDefault(), add())} sx={{ display: "flex", gap: 1, mt: 1 }}>
                  <TextField size="small" label={t("New folder")} value={newFolder} onChange={(e) => setNewFolder(e.target.value)} sx={{ flex: 1 }} disabled={submitting}
                    slotProps={{ htmlInput: { spellCheck: false } }} />
                  <Button type="submit" variant="outlined" disabled={newFolder.trim() === "" || submitting}>{t("Add")}</Button>
                </Box>
                <FormControlLabel sx={{ mt: 0.5 }} control={<Checkbox size="small" checked={pin} onChange={(e) => setPin(e.target.checked)} disabled={submitting} />}
                  label={t("Pin this destination to the right-click menu")} />
              </Box>
            )}
          </Stack>
        ))}
        {destination && (
          <Typography sx={{ fontFamily: FONT_MONO, fontSize: 13, overflowWrap: "anywhere" }} data-testid="quick-upload-destination">
            {`s3://${destination.bucket}/${destination.prefix}`}
          </Typography>
        )}
        {error && <Typography sx={{ color: "error.main", overflowWrap: "anywhere" }} role="alert">{error}</Typography>}
      </Stack>
    </BaseDialog>
  );
}
