// The translation page: talks to this server's LibreTranslate API only.
"use strict";

const $ = (id) => document.getElementById(id);
const source = $("source"), target = $("target"), input = $("input"), output = $("output"), key = $("key");
let languages = [], settings = { frontendTimeout: 500, charLimit: -1 }, timer = null, asked = 0;

async function api(path, body) {
  const init = body ? { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) } : {};
  const r = await fetch(path, init);
  const data = await r.json();
  if (!r.ok) throw new Error(data.error || r.statusText);
  return data;
}

function option(code, name) {
  const o = document.createElement("option");
  o.value = code;
  o.textContent = name;
  return o;
}

function nameOf(code) {
  const l = languages.find((l) => l.code === code);
  return l ? l.name : code;
}

// Targets valid for the chosen source ("auto": every language something translates into).
function fillTargets(keep) {
  const from = source.value;
  const codes = from === "auto"
    ? [...new Set(languages.flatMap((l) => l.targets))].sort()
    : (languages.find((l) => l.code === from) || { targets: [] }).targets;
  target.replaceChildren(...codes.map((c) => option(c, nameOf(c))));
  if (codes.includes(keep)) target.value = keep;
}

function remember() {
  const url = new URL(location.href);
  url.searchParams.set("source", source.value);
  url.searchParams.set("target", target.value);
  if (input.value) url.searchParams.set("q", input.value); else url.searchParams.delete("q");
  history.replaceState(null, "", url);
}

function count() {
  const n = input.value.length;
  $("count").textContent = settings.charLimit > 0 ? `${n} / ${settings.charLimit}` : `${n}`;
}

async function translate() {
  const text = input.value, mine = ++asked;
  remember();
  if (!text.trim()) { showAlternatives([]); markUnsure("", []); output.value = ""; $("detected").textContent = ""; $("status").textContent = ""; return; }
  if (settings.keyRequired && !key.value) { $("status").textContent = "This server needs an API key"; key.focus(); return; }
  $("status").textContent = "Translating…";
  try {
    const body = { q: text, source: source.value, target: target.value, format: "text" };
    if (key.value) body.api_key = key.value;
    const scoredBody = { ...body, confidence: true };
    const r = await api("/translate", scoredBody);
    if (mine !== asked) return;  // a newer request is on its way
    output.value = r.translatedText;
    markUnsure(r.translatedText, r.confidence || []);
    $("detected").textContent = r.detectedLanguage
      ? `Detected: ${nameOf(r.detectedLanguage.language)} (${Math.round(r.detectedLanguage.confidence)}%)` : "";
    $("status").textContent = "";
    showAlternatives([]);
    alternativesFor(body, mine);
  } catch (e) {
    if (mine === asked) $("status").textContent = e.message;
  }
}

// Other translations from the beam, asked for once the translation shows,
// so that it never waits for them; clicking one puts it in the output and
// the text it replaces among the others.
async function alternativesFor(body, mine) {
  try {
    const r = await api("/translate", { ...body, alternatives: 3 });
    if (mine !== asked) return;
    showAlternatives([r.translatedText, ...(r.alternatives || [])].filter((t) => t && t !== output.value));
  } catch (e) {
    // The translation is there; the choices are a bonus.
  }
}

// Under this the model is probably wrong about a sentence: the shipped
// models' captions and everyday sentences are best told apart between 0.40
// and 0.63 (README, "Beam search, alternatives and confidence").
const UNSURE = 0.5;

// The translation again with the sentences the model is unsure of
// underlined, each with its confidence in a tooltip; hidden when it is sure
// of them all.
function markUnsure(text, sentences) {
  const box = $("unsure");
  box.replaceChildren();
  let at = 0, any = false;
  for (const s of sentences) {
    const found = s.text ? text.indexOf(s.text, at) : -1;
    if (found < 0 || s.confidence >= UNSURE) continue;
    const span = document.createElement("span");
    span.className = "unsure";
    span.textContent = s.text;
    span.title = `The model is unsure of this sentence (confidence ${s.confidence.toFixed(2)}): it is probably wrong`;
    box.append(text.slice(at, found), span);
    at = found + s.text.length;
    any = true;
  }
  box.append(text.slice(at));
  box.hidden = !any;
}

function showAlternatives(texts) {
  const box = $("alternatives");
  box.replaceChildren();
  for (const t of [...new Set(texts)]) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "alternative";
    b.textContent = t;
    b.addEventListener("click", () => {
      const was = output.value;
      output.value = t;
      b.textContent = was;
      showAlternatives([...box.querySelectorAll("button")].map((x) => x.textContent));
    });
    box.append(b);
  }
  box.hidden = !box.childElementCount;
}

function later() {
  count();
  clearTimeout(timer);
  timer = setTimeout(translate, settings.frontendTimeout);
}

async function start() {
  [languages, settings] = await Promise.all([api("/languages"), api("/frontend/settings")]);
  // Kept in this browser only, as LibreTranslate's page keeps it.
  key.hidden = !settings.apiKeys;
  key.value = localStorage.getItem("vantrel.apiKey") || "";
  const sources = languages.filter((l) => l.targets.length);
  source.replaceChildren(option("auto", "Detect language"), ...sources.map((l) => option(l.code, l.name)));
  const params = new URL(location.href).searchParams;
  const from = params.get("source") || settings.language.source.code;
  source.value = [...source.options].some((o) => o.value === from) ? from : "auto";
  fillTargets(params.get("target") || settings.language.target.code);
  input.value = params.get("q") || "";
  count();
  if (input.value) translate();
}

source.addEventListener("change", () => { fillTargets(target.value); translate(); });
target.addEventListener("change", translate);
input.addEventListener("input", later);
key.addEventListener("input", () => { localStorage.setItem("vantrel.apiKey", key.value); later(); });
$("swap").addEventListener("click", () => {
  const from = source.value === "auto" ? null : source.value, to = target.value;
  if (![...source.options].some((o) => o.value === to)) { $("status").textContent = `${nameOf(to)} cannot be translated from`; return; }
  source.value = to;
  fillTargets(from);
  if (output.value) input.value = output.value;
  count();
  translate();
});
$("copy").addEventListener("click", async () => {
  try {
    await navigator.clipboard.writeText(output.value);
  } catch {
    output.select();
    document.execCommand("copy");
  }
  $("status").textContent = "Copied";
});
// The file tab: the document goes to /translate_file, and the translation,
// which the server gives out once, is fetched at once and offered from memory.
function showTab(files) {
  $("tab-text").setAttribute("aria-selected", String(!files));
  $("tab-files").setAttribute("aria-selected", String(files));
  $("text-panel").hidden = files;
  $("files-panel").hidden = !files;
}
$("tab-text").addEventListener("click", () => showTab(false));
$("tab-files").addEventListener("click", () => showTab(true));

async function translateFile() {
  const file = $("file").files[0], status = $("file-status"), link = $("download");
  link.hidden = true;
  if (!file) { status.textContent = "Choose a file first"; return; }
  const form = new FormData();
  form.append("file", file);
  form.append("source", source.value);
  form.append("target", target.value);
  if (key.value) form.append("api_key", key.value);
  status.textContent = "Translating…";
  try {
    const r = await fetch("/translate_file", { method: "POST", body: form });
    const data = await r.json();
    if (!r.ok) throw new Error(data.error || r.statusText);
    const got = await fetch(data.translatedFileUrl);
    if (!got.ok) throw new Error((await got.json()).error || got.statusText);
    const disposition = got.headers.get("Content-Disposition") || "";
    const m = disposition.match(/filename\*=UTF-8''([^;]+)/);
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(await got.blob());
    link.download = m ? decodeURIComponent(m[1]) : file.name;
    link.textContent = `Download ${link.download}`;
    link.hidden = false;
    status.textContent = "";
  } catch (e) {
    status.textContent = e.message;
  }
}
$("translate-file").addEventListener("click", translateFile);

function showFiles() {
  if (!settings.filesTranslation) return;
  $("tab-files").hidden = false;
  $("formats").textContent = `Formats: ${settings.supportedFilesFormat.join(" ")}`;
  $("file").accept = settings.supportedFilesFormat.join(",");
}

start().then(showFiles).catch((e) => { $("status").textContent = e.message; });
