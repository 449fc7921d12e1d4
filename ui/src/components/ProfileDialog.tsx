import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import Alert from "@mui/material/Alert";
import Autocomplete from "@mui/material/Autocomplete";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import Chip from "@mui/material/Chip";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import Switch from "@mui/material/Switch";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import { BaseDialog } from "./BaseDialog";
import {
  buildProfile, chooseProvider, emptyForm, isMakerEndpoint, makerHost, MAX_URL_OVERRIDES, profileToForm, REGION_CHOICES, saveProblem,
  type FormState, type Provider,
} from "./profileForm";
import { bucketApi, errorText, invalidateCache, profileApi } from "../lib/api";
import { invalidateBucketCache } from "../lib/buckets";
import { t as tNow, useT } from "../lib/i18n";
import { toast, useAppStore, useClipboardStore, useHistoryStore, useProfileStore, useSettingsStore, type Profile } from "../lib/stores";
import { MAKER_ENDPOINT } from "../lib/transfers";

interface EndpointPolicy { aws_profiles: boolean }
interface ConnectionTest { success: boolean; message?: string }

/** Resets everything cached for the storage: used when the active profile's settings change. */
async function resetS3State(): Promise<void> {
  await bucketApi.refreshS3Client().catch((e) => console.error("Could not refresh the storage client:", e));
  useAppStore.getState().clearDiscoveredRegions();
  invalidateBucketCache();
  invalidateCache("buckets");
  invalidateCache("objects");
}

function tagOf(p: Profile, locked: boolean, t: (k: string) => string): string {
  if (locked) return t("Not supported");
  const c = p.credential_type;
  if (c.type === "CustomEndpoint") return isMakerEndpoint(c.endpoint_url) ? "Quelt S3" : t("S3 compatible");
  return c.type;
}

export function ProfileDialog({ open, onClose, editProfile }: { open: boolean; onClose: () => void; editProfile?: Profile }) {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const lockedIds = useProfileStore((s) => s.lockedProfileIds);
  const [mode, setMode] = useState<"list" | "add" | "edit">("list");
  const [form, setForm] = useState<FormState>(emptyForm);
  const [edited, setEdited] = useState<Profile | null>(null);
  const [locked, setLocked] = useState(false);
  const [policy, setPolicy] = useState<EndpointPolicy | null>(null);
  const [result, setResult] = useState<ConnectionTest | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [urlsOpen, setUrlsOpen] = useState(false);
  const testGen = useRef(0);
  const loadGen = useRef(0);

  useEffect(() => {
    if (!open || policy) return;
    profileApi.getEndpointPolicy<EndpointPolicy>().then(setPolicy, () => setPolicy({ aws_profiles: false }));
  }, [open, policy]);

  const load = (p: Profile) => {
    const loaded = profileToForm(p, useProfileStore.getState().lockedProfileIds.includes(p.id));
    setForm(loaded.form);
    setLocked(loaded.locked);
  };
  const openEdit = (p: Profile) => {
    setMode("edit");
    setEdited(p);
    setError(null);
    setResult(null);
    load(p);
    const mine = ++loadGen.current;
    profileApi.getProfile<Profile>(p.id).then(
      (fresh) => {
        if (mine === loadGen.current) {
          setEdited(fresh);
          load(fresh);
        }
      },
      () => undefined,
    );
  };

  useEffect(() => {
    if (!open) {
      testGen.current++;
      loadGen.current++;
      setTesting(false);
      setEdited(null);
      return;
    }
    setResult(null);
    setError(null);
    if (editProfile) openEdit(editProfile);
    else {
      setMode("list");
      setForm(emptyForm());
      setEdited(null);
      setLocked(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, editProfile]);

  const change = (patch: Partial<FormState>) => {
    testGen.current++;
    setTesting(false);
    setResult(null);
    setForm((f) => ({ ...f, ...patch }));
  };
  const backToList = () => {
    setError(null);
    setResult(null);
    setTesting(false);
    if (editProfile) return onClose();
    setMode("list");
    setForm(emptyForm());
    setEdited(null);
    setLocked(false);
  };

  const test = async () => {
    const mine = ++testGen.current;
    setTesting(true);
    setResult(null);
    setError(null);
    try {
      const answer = await profileApi.testConnection<ConnectionTest>(buildProfile(form, "test", edited ?? undefined));
      if (mine === testGen.current) setResult(answer);
    } catch (e) {
      if (mine === testGen.current) setError(errorText(e) || t("Connection test failed"));
    } finally {
      if (mine === testGen.current) setTesting(false);
    }
  };

  const save = async () => {
    const problem = saveProblem(form, locked);
    if (problem) return setError(t(problem));
    setSaving(true);
    setError(null);
    try {
      const profile = buildProfile(form, "save", edited ?? undefined);
      const store = useProfileStore.getState();
      if (mode === "edit" && edited) {
        const saved = await profileApi.updateProfile<Profile>(edited.id, { ...edited, ...profile, id: edited.id });
        useProfileStore.getState().updateProfile(edited.id, saved);
        if (!store.activeProfileId) {
          await profileApi.setActiveProfile(saved.id);
          useProfileStore.getState().setActiveProfileId(saved.id);
        } else if (store.activeProfileId === edited.id) await resetS3State();
        else invalidateBucketCache(edited.id);
      } else {
        const hadNone = store.profiles.length === 0 || !store.activeProfileId;
        const saved = await profileApi.addProfile<Profile>(profile);
        useProfileStore.getState().addProfile(saved);
        if (hadNone) {
          await profileApi.setActiveProfile(saved.id);
          useProfileStore.getState().setActiveProfileId(saved.id);
        }
      }
      profileApi.listLockedProfiles().then((ids) => useProfileStore.getState().setLockedProfileIds(ids), () => undefined);
      if (editProfile) onClose();
      else {
        setMode("list");
        setForm(emptyForm());
        setEdited(null);
        setLocked(false);
      }
    } catch (e) {
      setError(tNow(errorText(e)));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (p: Profile) => {
    if (!window.confirm(t('Delete profile "{name}"?', { name: p.name }))) return;
    try {
      await profileApi.deleteProfile(p.id);
      const [list, active] = await Promise.all([profileApi.listProfiles<Profile[]>(), profileApi.getActiveProfile<Profile | null>()]);
      useProfileStore.getState().setProfiles(list);
      useProfileStore.getState().setActiveProfileId(active?.id || null);
      useAppStore.getState().resetApp();
      invalidateBucketCache();
      useHistoryStore.getState().clearHistory();
      useClipboardStore.getState().clear();
      toast.success(tNow('Profile "{name}" deleted.', { name: p.name }));
      navigate("/");
    } catch (e) {
      setError(errorText(e) || t("Failed to delete profile"));
    }
  };

  const providers: [Provider, string][] = [
    ["QueltStorage", `Quelt Object Storage (${makerHost()})`],
    ["CustomEndpoint", t("Other S3-compatible service (enter the endpoint)")],
    ...(policy?.aws_profiles
      ? ([["Environment", t("AWS: environment variables")], ["SharedConfig", t("AWS: profile / IAM Identity Center (SSO)")], ["Manual", t("AWS: access key")]] as [Provider, string][])
      : []),
  ];
  const title = mode === "list" ? t("Storage profiles") : mode === "edit" ? t("Edit profile") : t("New storage profile");
  const keyed = form.credentialType === "QueltStorage" || form.credentialType === "CustomEndpoint" || form.credentialType === "Manual";
  const http = /^\s*http:\/\//i.test(form.endpointUrl);

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={title}
      actions={
        mode === "list" ? undefined : (
          <>
            <Button onClick={backToList} disabled={saving}>{t("Cancel")}</Button>
            <Button variant="contained" onClick={() => void save()} disabled={saving}>
              {saving ? t("Saving...") : mode === "edit" ? t("Save profile") : t("Connect")}
            </Button>
          </>
        )
      }
    >
      {mode === "list" ? (
        profiles.length === 0 ? (
          <Box sx={{ textAlign: "center", py: 3 }}>
            <Typography variant="h4" sx={{ mb: 1 }}>{t("Connect to storage")}</Typography>
            <Typography variant="body1" sx={{ color: "text.secondary", mb: 2 }}>{t("Add your Quelt Object Storage account, or any other S3-compatible service.")}</Typography>
            <Button variant="contained" onClick={() => setMode("add")}>{t("Create profile")}</Button>
          </Box>
        ) : (
          <Stack spacing={1}>
            <Typography variant="overline" sx={{ color: "text.secondary" }}>{t("Saved profiles")}</Typography>
            {profiles.map((p) => {
              const isLocked = lockedIds.includes(p.id);
              return (
                <Box key={p.id} sx={{ display: "flex", alignItems: "center", gap: 1, p: 1.25, border: 1, borderColor: "divider", borderRadius: 3, cursor: "pointer" }} onClick={() => openEdit(p)}>
                  <Box sx={{ flex: 1, minWidth: 0 }}>
                    <Typography noWrap sx={{ fontWeight: 700, fontSize: 13 }}>{p.name}</Typography>
                    <Typography variant="caption" sx={{ color: "text.secondary" }}>{p.region || t("global")}</Typography>
                  </Box>
                  <Chip size="small" label={tagOf(p, isLocked, t)} color={isLocked ? "warning" : "default"} />
                  <Button size="small" onClick={(e) => (e.stopPropagation(), openEdit(p))}>{t("Settings")}</Button>
                  <Button size="small" color="error" onClick={(e) => (e.stopPropagation(), void remove(p))}>{t("Delete")}</Button>
                </Box>
              );
            })}
            <Button variant="outlined" onClick={() => (setForm(emptyForm()), setEdited(null), setLocked(false), setMode("add"))}>{t("Add another profile")}</Button>
            {error && <Alert severity="error">{error}</Alert>}
          </Stack>
        )
      ) : (
        <Stack spacing={2} sx={{ pt: 0.5 }}>
          <TextField label={t("Profile name")} required size="small" value={form.name} placeholder={t("e.g. Quelt S3")} onChange={(e) => change({ name: e.target.value })} />
          {locked && <Alert severity="warning">{t("This profile uses AWS credentials from this computer, which this app does not support. Choose Quelt Object Storage or another S3-compatible service and enter an access key to switch it, or delete the profile.")}</Alert>}
          <TextField select label={t("Storage provider")} size="small" value={form.credentialType} onChange={(e) => change(chooseProvider(form, e.target.value as Provider, useSettingsStore.getState().defaultRegion))}>
            {providers.map(([value, label]) => (
              <MenuItem key={value} value={value}>{label}</MenuItem>
            ))}
          </TextField>
          {form.credentialType === "SharedConfig" && (
            <TextField label={t("Local AWS profile")} size="small" value={form.profileName} placeholder="default" onChange={(e) => change({ profileName: e.target.value })} />
          )}
          {keyed && (
            <Stack spacing={2} sx={{ p: 2, border: 1, borderColor: "divider", borderRadius: 3 }}>
              {form.credentialType !== "Manual" && (
                <TextField
                  label={t("Endpoint URL")}
                  size="small"
                  required={form.credentialType === "CustomEndpoint"}
                  value={form.credentialType === "QueltStorage" ? MAKER_ENDPOINT : form.endpointUrl}
                  InputProps={{ readOnly: form.credentialType === "QueltStorage" }}
                  placeholder="https://s3.example.com"
                  helperText={
                    form.credentialType === "QueltStorage"
                      ? t("Quelt Object Storage. Enter the access key pair issued by Quelt Cloud.")
                      : t("The service address, e.g. https://s3.eu-central-1.wasabisys.com or http://192.168.1.10:9000. Add the port when it is not 443.")
                  }
                  onChange={(e) => change({ endpointUrl: e.target.value })}
                />
              )}
              {form.credentialType === "CustomEndpoint" && http && (
                <Alert severity="warning">{t("This endpoint uses HTTP: keys and data are sent without encryption. Use it only on a trusted local network.")}</Alert>
              )}
              <TextField label={t("Access key ID")} size="small" value={form.accessKeyId} autoComplete="off" onChange={(e) => change({ accessKeyId: e.target.value })} />
              <TextField label={t("Secret access key")} size="small" type="password" value={form.secretAccessKey} autoComplete="new-password" onChange={(e) => change({ secretAccessKey: e.target.value })} />
            </Stack>
          )}
          {form.credentialType !== "QueltStorage" && (
            <Autocomplete
              freeSolo
              options={REGION_CHOICES}
              inputValue={form.region}
              onInputChange={(_, v) => change({ region: v })}
              renderInput={(params) => (
                <TextField {...params} size="small" label={t("Region")} helperText={form.credentialType === "CustomEndpoint" ? t("The region the service signs requests with; us-east-1 works for most S3-compatible services.") : undefined} />
              )}
            />
          )}
          {form.credentialType === "CustomEndpoint" && (
            <Box>
              <FormControlLabel control={<Switch checked={form.pathStyle} onChange={(e) => change({ pathStyle: e.target.checked })} />} label={t("Path-style addressing")} />
              <Typography variant="caption" component="p" sx={{ color: "text.secondary" }}>
                {t("On: endpoint/bucket/key, which most services (MinIO, Ceph, Wasabi, Cloudflare R2) accept. Off: bucket.endpoint/key, for services that only accept virtual-hosted style.")}
              </Typography>
            </Box>
          )}
          <Box sx={{ border: 1, borderColor: "divider", borderRadius: 3 }}>
            <Button fullWidth onClick={() => setUrlsOpen(!urlsOpen)} sx={{ justifyContent: "flex-start" }} aria-expanded={urlsOpen}>
              {t("Public URLs and CDN (optional)")}
            </Button>
            {urlsOpen && (
              <Stack spacing={1.5} sx={{ p: 2, pt: 0 }}>
                <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("Used only when copying public links. This does not make files public or change S3 permissions. Leave blank to use the S3 endpoint.")}</Typography>
                <TextField size="small" label={t("Public / CDN base URL")} placeholder="https://cdn.example.com/files" value={form.publicUrls.base} onChange={(e) => change({ publicUrls: { ...form.publicUrls, base: e.target.value } })} />
                <FormControlLabel control={<Checkbox size="small" checked={form.publicUrls.includeBucket} onChange={(e) => change({ publicUrls: { ...form.publicUrls, includeBucket: e.target.checked } })} />} label={t("Append the bucket name before the file path")} />
                <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("Bucket overrides point directly to that bucket's public root.")}</Typography>
                {form.publicUrls.overrides.map((o, i) => (
                  <Box key={i} sx={{ display: "flex", gap: 1 }}>
                    <TextField size="small" label={t("Bucket {number}", { number: i + 1 })} value={o.bucket} onChange={(e) => change({ publicUrls: { ...form.publicUrls, overrides: form.publicUrls.overrides.map((x, j) => (j === i ? { ...x, bucket: e.target.value } : x)) } })} />
                    <TextField size="small" sx={{ flex: 1 }} label={t("Public root {number}", { number: i + 1 })} value={o.url} onChange={(e) => change({ publicUrls: { ...form.publicUrls, overrides: form.publicUrls.overrides.map((x, j) => (j === i ? { ...x, url: e.target.value } : x)) } })} />
                    <IconButton aria-label={t("Remove bucket override {number}", { number: i + 1 })} onClick={() => change({ publicUrls: { ...form.publicUrls, overrides: form.publicUrls.overrides.filter((_, j) => j !== i) } })}>
                      <DeleteOutline fontSize="small" />
                    </IconButton>
                  </Box>
                ))}
                <Button size="small" disabled={form.publicUrls.overrides.length >= MAX_URL_OVERRIDES} onClick={() => change({ publicUrls: { ...form.publicUrls, overrides: [...form.publicUrls.overrides, { bucket: "", url: "" }] } })}>
                  {t("Add bucket override")}
                </Button>
              </Stack>
            )}
          </Box>
          <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
            <Button variant="outlined" onClick={() => void test()} disabled={testing || saving}>{t("Test connection")}</Button>
            {result && <Chip size="small" color={result.success ? "success" : "error"} label={result.success ? t("Connection OK") : t("Failed")} title={result.message} />}
          </Box>
          {error && <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>{error}</Alert>}
        </Stack>
      )}
    </BaseDialog>
  );
}
