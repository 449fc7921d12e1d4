// A small signed S3 client for tests and benchmarks: seeds buckets quickly and checks on the
// gateway what the interface did. Path-style addresses, Signature Version 4, unsigned payloads.
import { createHash, createHmac } from "node:crypto";

export interface S3Config {
  endpoint: string;
  key: string;
  secret: string;
  region: string;
}

const sha256 = (data: string | Buffer) => createHash("sha256").update(data).digest("hex");
const hmac = (key: Buffer | string, data: string) => createHmac("sha256", key).update(data).digest();
const encode = (s: string) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

export class S3Client {
  constructor(private readonly config: S3Config) {}

  async request(method: string, bucket: string, key = "", query: Record<string, string> = {}, body?: Buffer | string, headers: Record<string, string> = {}) {
    const url = new URL(this.config.endpoint);
    const path = `/${bucket}${key ? `/${key.split("/").map(encode).join("/")}` : ""}`;
    const amzDate = new Date().toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
    const day = amzDate.slice(0, 8);
    const canonicalQuery = Object.keys(query).sort().map((k) => `${encode(k)}=${encode(query[k]!)}`).join("&");
    const all: Record<string, string> = { ...Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v])), host: url.host, "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-date": amzDate };
    const names = Object.keys(all).sort();
    const canonical = [method, path, canonicalQuery, names.map((n) => `${n}:${all[n]!.trim()}\n`).join(""), names.join(";"), "UNSIGNED-PAYLOAD"].join("\n");
    const scope = `${day}/${this.config.region}/s3/aws4_request`;
    const toSign = ["AWS4-HMAC-SHA256", amzDate, scope, sha256(canonical)].join("\n");
    const signingKey = hmac(hmac(hmac(hmac(`AWS4${this.config.secret}`, day), this.config.region), "s3"), "aws4_request");
    const signature = createHmac("sha256", signingKey).update(toSign).digest("hex");
    const { host: _host, ...sent } = all;
    const response = await fetch(`${url.origin}${path}${canonicalQuery ? `?${canonicalQuery}` : ""}`, {
      method,
      body: body as BodyInit | undefined,
      // A gateway that stops answering fails the run with a reason instead of hanging it.
      signal: AbortSignal.timeout(120_000),
      headers: { ...sent, Authorization: `AWS4-HMAC-SHA256 Credential=${this.config.key}/${scope}, SignedHeaders=${names.join(";")}, Signature=${signature}` },
    });
    return response;
  }

  async ok(method: string, bucket: string, key = "", query: Record<string, string> = {}, body?: Buffer | string, headers: Record<string, string> = {}) {
    const r = await this.request(method, bucket, key, query, body, headers);
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${bucket}/${key}: ${r.status} ${text}`);
    return { text, headers: r.headers };
  }

  async createBucket(bucket: string) {
    const r = await this.request("PUT", bucket, "", {}, "");
    if (!r.ok && r.status !== 409) throw new Error(`create ${bucket}: ${r.status} ${await r.text()}`);
    await r.text();
  }

  put = (bucket: string, key: string, body: Buffer | string, contentType = "application/octet-stream") =>
    this.ok("PUT", bucket, key, {}, body, { "content-type": contentType });
  get = async (bucket: string, key: string) => (await this.ok("GET", bucket, key)).text;
  async exists(bucket: string, key: string) {
    const r = await this.request("HEAD", bucket, key);
    return r.ok;
  }

  /** Every key under the prefix (no grouping). */
  async keys(bucket: string, prefix = ""): Promise<string[]> {
    const out: string[] = [];
    let token: string | undefined;
    for (;;) {
      const q: Record<string, string> = { "list-type": "2", prefix, "max-keys": "1000" };
      if (token) q["continuation-token"] = token;
      const { text } = await this.ok("GET", bucket, "", q);
      for (const m of text.matchAll(/<Key>([^<]*)<\/Key>/g)) out.push(decodeXml(m[1]!));
      const next = /<NextContinuationToken>([^<]*)<\/NextContinuationToken>/.exec(text);
      if (!next || !/<IsTruncated>true<\/IsTruncated>/.test(text)) return out;
      token = decodeXml(next[1]!);
    }
  }

  /** Deletes every object of the bucket (32 at a time), then the bucket. */
  async removeBucket(bucket: string) {
    const keys = await this.keys(bucket);
    for (let i = 0; i < keys.length; i += 32) await Promise.all(keys.slice(i, i + 32).map((k) => this.ok("DELETE", bucket, k)));
    await this.ok("DELETE", bucket);
  }

  /** Turns versioning on. */
  async enableVersioning(bucket: string) {
    const body = '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>';
    await this.ok("PUT", bucket, "", { versioning: "" }, body, { "content-type": "application/xml" });
  }

  /** Deletes every version and delete marker of the bucket, then the bucket. */
  async removeVersionedBucket(bucket: string) {
    for (;;) {
      const { text } = await this.ok("GET", bucket, "", { versions: "", "max-keys": "1000" });
      const entries = [...text.matchAll(/<(?:Version|DeleteMarker)>([\s\S]*?)<\/(?:Version|DeleteMarker)>/g)].map((m) => ({
        key: decodeXml(/<Key>([^<]*)<\/Key>/.exec(m[1]!)![1]!),
        version: decodeXml(/<VersionId>([^<]*)<\/VersionId>/.exec(m[1]!)![1]!),
      }));
      if (entries.length === 0) break;
      for (let i = 0; i < entries.length; i += 32)
        await Promise.all(entries.slice(i, i + 32).map((e) => this.ok("DELETE", bucket, e.key, { versionId: e.version })));
    }
    await this.ok("DELETE", bucket);
  }

  /** Runs `count` puts `concurrency` at a time. */
  async putMany(bucket: string, count: number, keyOf: (i: number) => string, bodyOf: (i: number) => string, concurrency = 64) {
    let next = 0;
    const worker = async () => {
      for (let i = next++; i < count; i = next++) {
        for (let attempt = 0; ; attempt++) {
          try {
            await this.put(bucket, keyOf(i), bodyOf(i), "text/plain");
            break;
          } catch (e) {
            if (attempt >= 4) throw e;
            await new Promise((r) => setTimeout(r, 200 * (attempt + 1)));
          }
        }
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
  }
}

const decodeXml = (s: string) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, "&");

/**
 * The big bucket of the browser tests and benchmarks: seeded once, reused while complete. 95,000
 * objects, not 100,000: Ceph's gateway answers some pages of 1,000 short (99,999 objects took 101
 * pages), so a folder near 100,000 objects needs more than the 100 requests a sorted listing may
 * make.
 */
export const BULK_BUCKET = "quelt-e2e-bulk-95k";
export const BULK_COUNT = 95_000;
export const bulkKey = (i: number) => `item-${String(i).padStart(6, "0")}.txt`;
/** Sizes differ so that a sort by size has something to do; one object is larger than all others. */
export const BULK_LARGEST = "item-054321.txt";
export const bulkBody = (i: number) => (bulkKey(i) === BULK_LARGEST ? "x".repeat(4096) : "x".repeat(1 + (i % 997)));

export async function ensureBulkBucket(s3: S3Client): Promise<void> {
  await s3.createBucket(BULK_BUCKET);
  const present = new Set(await s3.keys(BULK_BUCKET));
  const missing = Array.from({ length: BULK_COUNT }, (_, i) => i).filter((i) => !present.has(bulkKey(i)));
  if (missing.length === 0) return;
  await s3.putMany(BULK_BUCKET, missing.length, (j) => bulkKey(missing[j]!), (j) => bulkBody(missing[j]!));
}
