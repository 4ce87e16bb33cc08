// The room's live view. Every text shown comes from seats or the roster, so it
// goes into the page as text (textContent), never as markup.
"use strict";

const ALERTS = {
  silent: "失联",
  terminated: "考试终止",
  incomplete: "答卷包不完整",
  voice: "语音异常",
};
const PHASES = { 1: "登录", 2: "考试", 3: "考试结束" };

const state = { socket: null, seats: new Map(), offset: 0, nextId: 1, password: "" };

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function notice(text) {
  document.getElementById("notice").textContent = text;
}

function age(ms) {
  if (!ms) return "—";
  const s = Math.max(0, Math.round((Date.now() + state.offset - ms) / 1000));
  return s < 60 ? s + " 秒前" : Math.floor(s / 60) + " 分 " + (s % 60) + " 秒前";
}

function send(obj) {
  if (state.socket && state.socket.readyState === WebSocket.OPEN) state.socket.send(JSON.stringify(obj));
}

function command(cmd, seat, confirmText) {
  if (confirmText && !window.confirm(confirmText)) return;
  const id = state.nextId++;
  send({ type: "cmd", id: id, cmd: cmd, seat: seat });
  notice("已发送：" + cmd + (seat ? " " + seat : ""));
}

function seatCard(v) {
  const card = el("section", "seat");
  card.dataset.seat = v.Id;
  if (v.Alerts && v.Alerts.length) card.classList.add("alert");
  if (!v.Link) card.classList.add("offline");

  const title = el("h2");
  title.append(el("span", "id", "座位 " + v.Id));
  const dot = el("span", "dot" + (v.Link ? " up" : ""));
  dot.title = v.Link ? "在线" : "离线";
  title.append(dot);
  card.append(title);

  card.append(el("div", "row examinee", (v.ExamineeID || "（无考生）") + " " + (v.ExamineeName || "")));
  if (v.Section) card.append(el("div", "row section", "部分：" + v.Section));
  card.append(el("div", "row status", v.Message || "（无状态）"));
  const ageRow = el("div", "row age", age(v.ReportTime));
  ageRow.dataset.time = v.ReportTime || 0;
  card.append(ageRow);
  if (v.Verified === "1") card.append(el("div", "row verified", "答卷包已校验"));
  if (v.Verified === "0") card.append(el("div", "row verified", "答卷包校验失败：" + (v.VerifyMessage || "")));
  if (v.SpeechLevel) card.append(el("div", "row level", "等级：" + v.SpeechLevel));

  const alerts = el("div", "row alerts");
  for (const a of v.Alerts || []) alerts.append(el("span", "alert-" + a, ALERTS[a] || a));
  card.append(alerts);

  const buttons = el("div", "buttons");
  const logout = el("button", "logout", "退出登录");
  logout.type = "button";
  logout.addEventListener("click", () => command("Logout", v.Id, "让座位 " + v.Id + " 的考生退出登录？"));
  const restore = el("button", "restore", "恢复");
  restore.type = "button";
  restore.addEventListener("click", () => command("Restore", v.Id, "恢复座位 " + v.Id + "？"));
  buttons.append(logout, restore);
  card.append(buttons);
  return card;
}

function showSeat(v) {
  state.seats.set(v.Id, v);
  const grid = document.getElementById("seats");
  const card = seatCard(v);
  const old = grid.querySelector('[data-seat="' + CSS.escape(v.Id) + '"]');
  if (old) {
    old.replaceWith(card);
    return;
  }
  // Seats in order of their id, numbers by value.
  const after = Array.from(grid.children).find(
    (c) => c.dataset.seat.localeCompare(v.Id, undefined, { numeric: true }) > 0
  );
  grid.insertBefore(card, after || null);
}

function showPhase(p) {
  document.getElementById("phase").textContent = "阶段：" + (PHASES[p] || p);
}

function onMessage(ev) {
  let m;
  try {
    m = JSON.parse(ev.data);
  } catch (e) {
    return;
  }
  if (typeof m.now === "number") state.offset = m.now - Date.now();
  switch (m.type) {
    case "signedin":
      document.getElementById("signin").hidden = true;
      document.getElementById("next-phase").disabled = false;
      break;
    case "denied":
      state.password = "";
      document.getElementById("signin").hidden = false;
      document.getElementById("signin-message").textContent = m.message || "密码错误";
      break;
    case "state":
      document.getElementById("round").textContent = "场次：" + m.round;
      showPhase(m.phase);
      document.getElementById("seats").replaceChildren();
      state.seats.clear();
      for (const v of m.seats) showSeat(v);
      break;
    case "seat":
      showSeat(m.seat);
      break;
    case "phase":
      showPhase(m.phase);
      break;
    case "result":
      notice((m.ok ? "完成：" : "失败：") + (m.message || ""));
      break;
    case "error":
      notice(m.message || "");
      break;
  }
}

function connect() {
  const link = document.getElementById("link");
  const socket = new WebSocket("ws://" + location.host + "/live");
  state.socket = socket;
  socket.addEventListener("open", () => {
    link.textContent = "已连接";
    link.className = "up";
    send({ type: "signin", password: state.password });
  });
  socket.addEventListener("message", onMessage);
  socket.addEventListener("close", () => {
    if (socket !== state.socket) return;
    link.textContent = "未连接";
    link.className = "down";
    document.getElementById("next-phase").disabled = true;
    // Back with the same password after a lost link; a refused one asks again.
    if (state.password) setTimeout(connect, 2000);
  });
}

document.getElementById("signin").addEventListener("submit", (e) => {
  e.preventDefault();
  state.password = document.getElementById("password").value;
  document.getElementById("signin-message").textContent = "";
  const old = state.socket;
  state.socket = null;
  if (old) old.close();
  connect();
});

document.getElementById("next-phase").addEventListener("click", () =>
  command("NextPhase", undefined, "让考场进入下一阶段？")
);

setInterval(() => {
  for (const row of document.querySelectorAll(".seat .age")) row.textContent = age(Number(row.dataset.time));
}, 1000);
