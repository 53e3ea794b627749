"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, flush } = require("./dom.js");

const TARGET = "https://quillomar.app/studio";

function visible(page) {
  return ["loading", "access", "offline"].filter((id) => !page.$(id).hidden);
}

function folders(n, extra = {}) {
  return Array.from({ length: n }, (_, i) => ({
    bindingId: "b" + i, label: "Project " + i, available: true, lastUsedMs: 100 - i, ...extra,
  }));
}

test("the document carries the English texts and the drag strip, and loads only the mask picture", () => {
  const page = loadPage("index.html", { target: TARGET, ipc: false, language: "en-US" });
  for (const [el, before] of page.initialTexts) assert.equal(el.textContent, before);
  const drag = page.root.querySelectorAll(".drag");
  assert.equal(drag.length, 1);
  assert.equal(drag[0].getAttribute("data-qm-drag-region"), "");
  assert.deepEqual(visible(page), ["loading"]);
  assert.ok(page.$("projects").hidden);
  const urls = page.html.match(/url\([^)]*\)/g);
  assert.deepEqual([...new Set(urls)], ["url(logo-shape.png)"]);
  assert.doesNotMatch(page.html, /\s(src|href)=/);
  assert.equal(page.root.querySelectorAll("title")[0].textContent, "Quillomar");
});

test("language: ja and JA pick Japanese; en-US, fr, ja_JP or none pick English", () => {
  const cases = [["ja", "ja"], ["ja-JP", "ja"], ["JA", "ja"], ["en-US", "en"], ["fr", "en"], ["ja_JP", "en"], [undefined, "en"]];
  for (const [language, lang] of cases) {
    const page = loadPage("index.html", { target: TARGET, ipc: false, language });
    assert.equal(page.document.documentElement.getAttribute("lang"), lang, String(language));
    assert.equal(page.$("loading-note").textContent, lang === "ja" ? "Quillomar を開いています" : "Opening Quillomar");
    assert.equal(page.$("retry").textContent, lang === "ja" ? "もう一度試す" : "Try again");
  }
});

test("a reachable service leaves for the target after the opening animation", async () => {
  for (const [answerAt, fadeAt, leaveAt] of [[200, 1100, 1280], [3000, 3000, 3180]]) {
    const page = loadPage("index.html", { target: TARGET, answers: { folder_access_note: () => null } });
    await page.clock.advance(0);
    assert.equal(page.fetches.length, 1);
    assert.equal(page.fetches[0].url, TARGET);
    assert.equal(page.fetches[0].init.mode, "no-cors");
    assert.equal(page.fetches[0].init.cache, "no-store");
    await page.clock.advance(answerAt);
    page.fetches[0].resolve({ type: "opaque", status: 0 });
    await page.clock.advance(fadeAt - answerAt - 1);
    assert.ok(!page.document.body.classList.contains("leaving"));
    await page.clock.advance(1);
    assert.ok(page.document.body.classList.contains("leaving"));
    await page.clock.advance(leaveAt - fadeAt);
    assert.deepEqual(page.replaced, [{ url: TARGET, at: leaveAt }]);
  }
});

test("an unreachable service shows the offline panel with the projects, built as text", async () => {
  const list = folders(8);
  list[0].label = "<img src=x onerror=alert(1)>";
  list[1].available = false;
  const page = loadPage("index.html", {
    target: TARGET,
    answers: { folder_access_note: () => null, list_folders: () => list, open_local_folder: () => null },
  });
  await page.clock.advance(0);
  page.fetches[0].reject(new TypeError("Load failed"));
  await page.clock.advance(0);
  assert.deepEqual(visible(page), ["offline"]);
  assert.ok(!page.$("projects").hidden);

  const rows = page.$("project-list").children;
  assert.equal(rows.length, 6);
  const first = rows[0].children[0];
  assert.equal(first.className, "project");
  assert.equal(first.children[0].tagName, "SVG");
  assert.equal(first.children[0].children[0].getAttribute("d").slice(0, 12), "M20 20a2 2 0");
  const name = first.querySelector(".name");
  assert.equal(name.textContent, list[0].label);
  assert.equal(name.children.length, 0);
  assert.equal(first.querySelector(".open").textContent, "Open in file manager");

  const missing = rows[1].children[0];
  assert.ok(missing.disabled);
  assert.equal(missing.querySelector(".open").textContent, "Not found");
  missing.click();
  first.click();
  await flush();
  assert.deepEqual(page.callsOf("open_local_folder").map((c) => c.args), [{ bindingId: "b0" }]);

  // The retry timer checks again; a second offline showing keeps the list as it was.
  await page.clock.advance(9999);
  assert.equal(page.fetches.length, 1);
  await page.clock.advance(1);
  assert.equal(page.fetches.length, 2);
  assert.deepEqual(visible(page), ["loading"]);
  page.fetches[1].reject(new TypeError("Load failed"));
  await page.clock.advance(0);
  assert.deepEqual(visible(page), ["offline"]);
  assert.equal(page.callsOf("list_folders").length, 1);
});

test("no target, no channel: the offline panel at once, and every retry ends there", async () => {
  const page = loadPage("index.html", { ipc: false });
  assert.deepEqual(visible(page), ["offline"]);
  page.$("retry").click();
  await page.clock.advance(10000);
  assert.deepEqual(visible(page), ["offline"]);
  assert.equal(page.fetches.length, 0);
  assert.ok(page.$("projects").hidden);
});

test("the access panel explains the places and asks confirm_folder_access once", async () => {
  const note = { places: ["Rorovad", "Downloads", "drive:Media"], folders: ["Clips", "Renders"] };
  const texts = {
    en: "Your projects “Clips” and “Renders” are in Rorovad, Downloads and the drive “Media”. Next, Quillomar will check that it can open these folders. Choose Continue so the Agent and Glint Flow can use your files.",
    ja: "プロジェクト 「Clips」、「Renders」 はデスクトップ、ダウンロード、ドライブ「Media」にあります。次に Quillomar がフォルダを開けるか確認します。Agent と Glint Flow でファイルを使えるよう「続ける」を選んでください。",
  };
  for (const language of ["en", "ja"]) {
    let answer;
    const page = loadPage("index.html", {
      target: TARGET, language,
      answers: {
        folder_access_note: () => note,
        confirm_folder_access: () => new Promise((resolve) => { answer = resolve; }),
      },
    });
    await page.clock.advance(0);
    assert.deepEqual(visible(page), ["access"]);
    assert.equal(page.$("access-text").textContent, texts[language]);
    const button = page.$("access-continue");
    button.click();
    button.click();  // disabled while waiting
    await flush();
    assert.equal(page.callsOf("confirm_folder_access").length, 1);
    assert.deepEqual(page.callsOf("confirm_folder_access")[0].args, {});
    assert.ok(button.disabled);
    assert.equal(button.textContent, language === "en" ? "Checking your folders…" : "確認しています…");
    assert.equal(page.fetches.length, 0);

    answer({ denied: ["Downloads", "iCloud Drive"] });
    await flush();
    assert.deepEqual(visible(page), ["access"]);
    assert.ok(!button.disabled);
    if (language === "en") {
      assert.equal(page.$("access-text").textContent,
        "Quillomar can’t open Downloads and iCloud Drive for now. You can allow it any time by giving your user access to the folder in your file manager (Properties → Permissions).");
      assert.equal(button.textContent, "Continue");
    }
    button.click();
    await flush();
    assert.deepEqual(visible(page), ["loading"]);
    assert.equal(page.fetches.length, 1);
    assert.equal(page.callsOf("confirm_folder_access").length, 1);
  }
});

test("access wording: many follows the places, lists and unknown places", async () => {
  const cases = [
    [{ places: ["Documents"], folders: ["A", "B"] }, "Your projects “A” and “B” are in Documents. Next, Quillomar will check that it can open this folder. Choose Continue so the Agent and Glint Flow can use your files."],
    [{ places: ["Documents", "Elsewhere"], folders: ["A"] }, "Your projects “A” are in Documents and Elsewhere. Next, Quillomar will check that it can open these folders. Choose Continue so the Agent and Glint Flow can use your files."],
    [{ places: ["iCloud Drive"], folders: ["A", "B", "C"] }, "Your projects “A”, “B” and “C” are in iCloud Drive. Next, Quillomar will check that it can open this folder. Choose Continue so the Agent and Glint Flow can use your files."],
  ];
  for (const [note, text] of cases) {
    const page = loadPage("index.html", { target: TARGET, answers: { folder_access_note: () => note } });
    await page.clock.advance(0);
    assert.equal(page.$("access-text").textContent, text);
  }
});

test("an empty or missing denial, or a failed confirmation, closes the access panel and checks", async () => {
  for (const confirm of [() => ({ denied: [] }), () => ({}), () => Promise.reject("boom")]) {
    const page = loadPage("index.html", {
      target: TARGET,
      answers: { folder_access_note: () => ({ places: ["Downloads"], folders: ["A"] }), confirm_folder_access: confirm },
    });
    await page.clock.advance(0);
    page.$("access-continue").click();
    await page.clock.advance(0);
    assert.deepEqual(visible(page), ["loading"]);
    assert.equal(page.fetches.length, 1);
  }
});

test("an online event cannot leave the page before folder access is answered", async () => {
  let note;
  const page = loadPage("index.html", {
    target: TARGET,
    answers: {
      folder_access_note: () => new Promise((resolve) => { note = resolve; }),
      confirm_folder_access: () => ({ denied: [] }),
    },
  });
  await flush();
  page.fire("online");  // note still awaited
  await page.clock.advance(0);
  note({ places: ["Downloads"], folders: ["A"] });
  await page.clock.advance(0);
  page.fire("online");  // access panel showing
  await page.clock.advance(5000);
  assert.equal(page.fetches.length, 0);
  assert.deepEqual(visible(page), ["access"]);
  assert.deepEqual(page.replaced, []);

  page.$("access-continue").click();
  await page.clock.advance(0);
  assert.equal(page.fetches.length, 1);
  page.fetches[0].reject(new TypeError("offline"));
  await page.clock.advance(0);
  // Once the question is answered, online starts a check at once; the retry timer still runs.
  page.fire("online");
  assert.equal(page.fetches.length, 2);
  await page.clock.advance(10000);
  assert.equal(page.fetches.length, 3);
});

test("a check that never settles shows the slow notice, then the offline panel after 30 s", async () => {
  const page = loadPage("index.html", { target: TARGET, answers: { folder_access_note: () => null } });
  await page.clock.advance(0);
  const loading = page.$("loading");
  await page.clock.advance(5999);
  assert.ok(!loading.classList.contains("slow"));
  await page.clock.advance(1);
  assert.ok(loading.classList.contains("slow"));
  assert.equal(page.$("loading-note").textContent, "Still connecting");
  await page.clock.advance(24000);
  assert.deepEqual(visible(page), ["offline"]);
  assert.ok(page.fetches[0].init.signal.aborted);

  // The next check starts afresh: normal speed, opening text, its own slow timer.
  await page.clock.advance(10000);
  assert.equal(page.fetches.length, 2);
  assert.ok(!loading.classList.contains("slow"));
  assert.equal(page.$("loading-note").textContent, "Opening Quillomar");
  page.fetches[1].resolve({});
  await page.clock.advance(180);
  assert.equal(page.replaced.length, 1);
  assert.deepEqual(visible(page), ["loading"]);
  await page.clock.advance(60000);
  assert.equal(page.replaced.length, 1);
});

test("projects: none bound or a failed listing keeps the section hidden and asks again", async () => {
  for (const listing of [() => [], () => null, () => Promise.reject("no")]) {
    const page = loadPage("index.html", { target: "", answers: { folder_access_note: () => null, list_folders: listing } });
    await page.clock.advance(0);
    assert.deepEqual(visible(page), ["offline"]);
    assert.ok(page.$("projects").hidden);
    await page.clock.advance(10000);
    assert.equal(page.callsOf("list_folders").length, 2);
  }
});
