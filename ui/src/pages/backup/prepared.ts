// A new plan prepared on another page (the bucket page's "Save as a backup plan…"), handed to
// the backup page, which opens the plan editor with it once and forgets it.
import { useEffect } from "react";
import { useNavigate } from "react-router-dom";
import { create } from "zustand";
import { useAppStore } from "../../lib/stores";
import type { PlanSpec } from "./types";

export const BACKUP_ROUTE = "/sync";

interface PreparedState {
  spec: Partial<PlanSpec> | null;
  prepare: (spec: Partial<PlanSpec>) => void;
  /** The prepared spec, removed from the store. */
  take: () => Partial<PlanSpec> | null;
}

export const usePreparedPlanStore = create<PreparedState>()((set, get) => ({
  spec: null,
  prepare: (spec) => set({ spec }),
  take: () => {
    const { spec } = get();
    if (spec) set({ spec: null });
    return spec;
  },
}));

/** Opens the backup page (in its tab) with the plan editor showing the prepared spec. */
export function openPreparedPlan(navigate: (path: string) => void, spec: Partial<PlanSpec>): void {
  usePreparedPlanStore.getState().prepare(spec);
  useAppStore.getState().addTab({ title: "Sync", path: BACKUP_ROUTE, icon: "sync" });
  navigate(BACKUP_ROUTE);
}

/**
 * Stands in for the plan editor on pages without one: mounting it carries the prepared plan settings to
 * the backup page, where the real editor opens. Its props are those the bucket page hands an editor.
 */
export function PlanEditorOnBackupPage({ initial }: { initial: object }) {
  const navigate = useNavigate();
  useEffect(() => {
    openPreparedPlan(navigate, initial as Partial<PlanSpec>);
  }, [navigate, initial]);
  return null;
}
