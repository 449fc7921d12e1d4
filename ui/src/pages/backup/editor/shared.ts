// The backup page's records and labels, as the editor uses them (one import point).
export * from "../types";
export * from "../rules";
