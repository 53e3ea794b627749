"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, flush, deferred } = require("./dom.js");

const BOXES = {
  "notify-generations": "notifyGenerations",
  "notify-agent": "notifyAgent",
  "launch-at-login": "launchAtLogin",
  "keep-running": "keepRunningWhenClosed",
};

function view(extra = {}) {
  return {
    downloadDir: null, notifyGenerations: true, notifyAgent: true, keepRunningWhenClosed: true,
    effectiveDownloadDir: "/home/example/Downloads/Quillomar", launchAtLogin: false, ...extra,
  };
}

function shown(page) {
  const boxes = {};
  for (const [id, key] of Object.entries(BOXES)) boxes[key] = page.$(id).checked;
  return { path: page.$("download-dir").textContent, title: page.$("download-dir").title, boxes, error: page.$("error").textContent };
}

test("before any answer: the placeholder path, unchecked boxes, an empty error line", () => {
  const page = loadPage("preferences.html", { answers: {} });
  assert.deepEqual(shown(page), {
    path: "…", title: "", error: "",
    boxes: { notifyGenerations: false, notifyAgent: false, launchAtLogin: false, keepRunningWhenClosed: false },
  });
  assert.deepEqual(page.calls, [{ command: "get_preferences", args: {} }]);
  assert.equal(page.root.querySelectorAll("title")[0].textContent, "Settings");
});

test("the first answer renders the view with the home folder shortened", async () => {
  const cases = [
    ["/home/example/Downloads/Quillomar", "~/Downloads/Quillomar"],
    ["/home/example", "~"],
    ["/root/Downloads/Quillomar", "~/Downloads/Quillomar"],
    ["/rootfs/Clips", "/rootfs/Clips"],
    ["/media/example/Media/Clips", "/media/example/Media/Clips"],
    ["/tmp/Quillomar", "/tmp/Quillomar"],
    ["/data/home/example/x", "/data/home/example/x"],
  ];
  for (const [full, short] of cases) {
    const page = loadPage("preferences.html", {
      answers: { get_preferences: () => view({ effectiveDownloadDir: full, notifyAgent: false, launchAtLogin: true }) },
    });
    await flush();
    assert.deepEqual(shown(page), {
      path: short, title: full, error: "",
      boxes: { notifyGenerations: true, notifyAgent: false, launchAtLogin: true, keepRunningWhenClosed: true },
    });
  }
});

test("each control sends its command with its argument object and renders the answer", async () => {
  const page = loadPage("preferences.html", {
    answers: {
      get_preferences: () => view(),
      set_preferences: (args) => view({ ...args.update, effectiveDownloadDir: "/srv/clips" }),
      choose_download_dir: () => view({ effectiveDownloadDir: "/media/example/Clips" }),
    },
  });
  await flush();
  const expected = [];
  for (const [id, key] of Object.entries(BOXES)) {
    const before = page.$(id).checked;
    page.$(id).click();
    expected.push({ command: "set_preferences", args: { update: { [key]: !before } } });
    await flush();
    assert.equal(page.$(id).checked, !before, id);
    assert.equal(page.$("download-dir").textContent, "/srv/clips");
  }
  page.$("choose-dir").click();
  expected.push({ command: "choose_download_dir", args: {} });
  await flush();
  assert.equal(page.$("download-dir").textContent, "/media/example/Clips");
  page.$("reset-dir").click();
  expected.push({ command: "set_preferences", args: { update: { resetDownloadDir: true } } });
  await flush();
  assert.deepEqual(page.calls.slice(1), expected);
});

test("a failed change shows its error, re-reads the stored view, and the next success clears it", async () => {
  let failSet = true;
  const page = loadPage("preferences.html", {
    answers: {
      get_preferences: () => view(),
      set_preferences: (args) => (failSet ? Promise.reject("couldn't change launch at login: no agent") : view(args.update)),
    },
  });
  await flush();
  page.$("launch-at-login").click();
  assert.equal(page.$("launch-at-login").checked, true);  // the user's click shows at once
  await flush();
  const after = shown(page);
  assert.equal(after.error, "couldn't change launch at login: no agent");
  assert.equal(after.boxes.launchAtLogin, false);
  assert.equal(after.boxes.notifyAgent, true);
  assert.deepEqual(page.calls.map((c) => c.command), ["get_preferences", "set_preferences", "get_preferences"]);

  failSet = false;
  page.$("notify-agent").click();
  await flush();
  assert.equal(shown(page).error, "");
  assert.equal(shown(page).boxes.notifyAgent, false);
});

test("when the re-read fails too, the first message and the controls stay", async () => {
  const page = loadPage("preferences.html", {
    answers: { get_preferences: () => Promise.reject("Command get_preferences not allowed by ACL") },
  });
  await flush();
  assert.deepEqual(shown(page), {
    path: "…", title: "", error: "Command get_preferences not allowed by ACL",
    boxes: { notifyGenerations: false, notifyAgent: false, launchAtLogin: false, keepRunningWhenClosed: false },
  });
  assert.equal(page.callsOf("get_preferences").length, 2);
});

test("without the command channel the page says so instead of failing silently", async () => {
  const page = loadPage("preferences.html", { ipc: false });
  await flush();
  assert.notEqual(page.$("error").textContent, "");
  assert.equal(page.$("download-dir").textContent, "…");
});

test("the answer that arrives last decides what is shown", async () => {
  const answers = [];
  const page = loadPage("preferences.html", {
    answers: {
      get_preferences: () => view(),
      set_preferences: () => { const d = deferred(); answers.push(d); return d.promise; },
    },
  });
  await flush();
  page.$("notify-agent").click();
  page.$("notify-agent").click();
  await flush();
  assert.deepEqual(page.callsOf("set_preferences").map((c) => c.args.update.notifyAgent), [false, true]);
  answers[1].resolve(view({ notifyAgent: true }));
  await flush();
  answers[0].resolve(view({ notifyAgent: false }));
  await flush();
  assert.equal(page.$("notify-agent").checked, false);
});
