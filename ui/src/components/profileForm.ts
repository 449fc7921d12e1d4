// The profile form's rules: the provider choices, loading a profile into the form, and building
// the profile that test and save send.
import type { Profile } from "../lib/stores";
import { MAKER_ENDPOINT } from "../lib/transfers";

export type Provider = "QueltStorage" | "CustomEndpoint" | "Environment" | "SharedConfig" | "Manual";
export interface FormState {
  name: string;
  credentialType: Provider;
  region: string;
  profileName: string;
  accessKeyId: string;
  secretAccessKey: string;
  endpointUrl: string;
  pathStyle: boolean;
  publicUrls: { base: string; includeBucket: boolean; overrides: { bucket: string; url: string }[] };
}
export const MAX_URL_OVERRIDES = 100;
export const MAX_URL_LENGTH = 16_384;
export const emptyForm = (): FormState => ({
  name: "Quelt S3", credentialType: "QueltStorage", region: "default", profileName: "default",
  accessKeyId: "", secretAccessKey: "", endpointUrl: MAKER_ENDPOINT, pathStyle: true,
  publicUrls: { base: "", includeBucket: false, overrides: [] },
});

export const makerHost = () => new URL(MAKER_ENDPOINT).host;
export const isMakerEndpoint = (url: string | undefined | null) =>
  (url ?? "").trim().replace(/\/+$/, "").toLowerCase() === MAKER_ENDPOINT.toLowerCase();

export const REGION_CHOICES = [
  "auto", "us-east-1", "us-east-2", "us-west-1", "us-west-2", "af-south-1", "ap-east-1", "ap-east-2", "ap-south-1",
  "ap-south-2", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2",
  "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "ca-central-1",
  "ca-west-1", "eu-central-1", "eu-central-2", "eu-west-1", "eu-west-2", "eu-west-3", "eu-south-1", "eu-south-2",
  "eu-north-1", "il-central-1", "mx-central-1", "me-south-1", "me-central-1", "sa-east-1", "us-gov-east-1", "us-gov-west-1",
];

export function profileToForm(p: Profile, locked: boolean): { form: FormState; locked: boolean } {
  const cred = p.credential_type;
  const maker = cred.type === "CustomEndpoint" && isMakerEndpoint(cred.endpoint_url);
  if (locked && !maker) return { form: { ...emptyForm(), name: p.name }, locked: true };
  const pu = p.public_urls;
  return {
    locked: false,
    form: {
      name: p.name,
      credentialType: maker ? "QueltStorage" : (cred.type as Provider),
      region: p.region || "us-east-1",
      profileName: cred.profile_name || "default",
      accessKeyId: cred.access_key_id ?? "",
      secretAccessKey: "",
      endpointUrl: cred.type === "CustomEndpoint" ? (cred.endpoint_url ?? "") : "",
      pathStyle: p.path_style ?? true,
      publicUrls: pu
        ? { base: pu.base_url ?? "", includeBucket: pu.include_bucket ?? false, overrides: Object.entries(pu.bucket_overrides ?? {}).map(([bucket, url]) => ({ bucket, url })) }
        : { base: "", includeBucket: false, overrides: [] },
    },
  };
}

export function chooseProvider(form: FormState, provider: Provider, defaultRegion: string): FormState {
  if (provider === "QueltStorage") return { ...form, credentialType: provider, region: "default", endpointUrl: MAKER_ENDPOINT };
  return {
    ...form,
    credentialType: provider,
    region: form.region === "default" ? defaultRegion || "us-east-1" : form.region,
    endpointUrl: provider === "CustomEndpoint" && isMakerEndpoint(form.endpointUrl) ? "" : form.endpointUrl,
  };
}

/** The check every public URL passes; returns the message of the first fault, or null. */
export function publicUrlProblem(url: string): string | null {
  if (url.length === 0) return "Enter a URL.";
  if (url.length > MAX_URL_LENGTH) return "The URL is too long.";
  if (/[\s\u0000-\u001f\u007f]/.test(url)) return "URLs cannot contain spaces or control characters.";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "Enter a valid URL.";
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return "Use an http or https URL.";
  if (parsed.username || parsed.password) return "URLs cannot contain a user name or password.";
  if (url.includes("#")) return "URLs cannot contain a fragment.";
  if (parsed.search || url.includes("?")) return "Public base URLs cannot contain query parameters. Keep signed links separate.";
  return null;
}

export function buildPublicUrls(pu: FormState["publicUrls"]): { base_url: string; include_bucket: boolean; bucket_overrides: Record<string, string> } {
  const base = pu.base.trim();
  if (base) {
    const problem = publicUrlProblem(base);
    if (problem) throw new Error(problem);
  }
  const overrides: Record<string, string> = {};
  for (const o of pu.overrides) {
    const bucket = o.bucket.trim();
    const url = o.url.trim();
    if (!bucket || bucket.includes("/") || bucket in overrides) throw new Error("Each public URL override needs a unique bucket name.");
    const problem = publicUrlProblem(url);
    if (problem) throw new Error(problem);
    overrides[bucket] = url;
  }
  return { base_url: base, include_bucket: pu.includeBucket, bucket_overrides: overrides };
}

export function credentialOf(form: FormState): Profile["credential_type"] {
  switch (form.credentialType) {
    case "QueltStorage":
      return { type: "CustomEndpoint", endpoint_url: MAKER_ENDPOINT, access_key_id: form.accessKeyId, secret_access_key: form.secretAccessKey };
    case "CustomEndpoint":
      return { type: "CustomEndpoint", endpoint_url: form.endpointUrl, access_key_id: form.accessKeyId, secret_access_key: form.secretAccessKey };
    case "Environment":
      return { type: "Environment" };
    case "SharedConfig":
      return { type: "SharedConfig", profile_name: form.profileName };
    case "Manual":
      return { type: "Manual", access_key_id: form.accessKeyId, secret_access_key: form.secretAccessKey };
  }
}

export function buildProfile(form: FormState, purpose: "test" | "save", edited?: Profile): Profile {
  const base: Profile = {
    ...(edited ?? {}),
    id: edited?.id ?? "",
    name: purpose === "test" ? form.name || "Test" : form.name,
    credential_type: credentialOf(form),
    region: form.region,
    path_style: form.credentialType === "CustomEndpoint" ? form.pathStyle : null,
    is_default: false,
  };
  if (purpose === "save") base.public_urls = buildPublicUrls(form.publicUrls);
  return base;
}

/** The first reason the form cannot be saved, or null. */
export function saveProblem(form: FormState, locked: boolean): string | null {
  if (form.name.trim() === "") return "Profile name is required";
  if (form.credentialType === "CustomEndpoint" && form.endpointUrl.trim() === "") return "Enter the endpoint of the storage service.";
  if (locked && (!form.accessKeyId || !form.secretAccessKey)) return "Enter an access key and secret key to switch this profile.";
  return null;
}
