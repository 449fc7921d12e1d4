// The gateway of scripts/servers.sh as a storage profile of the program under test.
import { type RunningProgram, S3 } from "./program";

/** Adds the gateway as the profile "Gateway" (path-style, not the default) and makes it the active one; answers its id. */
export async function addGatewayProfile(program: RunningProgram): Promise<string> {
  if (!S3) throw new Error("the gateway is not running (S3_ENDPOINT is not set)");
  const profile = {
    name: "Gateway", credential_type: { type: "CustomEndpoint", endpoint_url: S3.endpoint, access_key_id: S3.key, secret_access_key: S3.secret },
    region: S3.region, path_style: true, is_default: false,
  };
  const { id } = await program.command<{ id: string }>("add_profile", { profile });
  await program.command("set_active_profile", { id });
  return id;
}
