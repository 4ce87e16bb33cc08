// The exam pages' road to the seat client.
//
// Page to client: EC.send(name, args) wraps cef.exten.object().SendCmd, which
// runs synchronously in the client and returns its answer text.
// Client to page: the client calls global functions by name (OnPlayEnd,
// OnRecordEnd, ...) with one text argument. This script defines all of them
// and hands each call to whoever waits for it: EC.expect(names, data, ms)
// gives a promise of the callback's argument. A callback that nobody waits for
// yet is kept, so a wait that starts late still sees it.
//
// No callback may leave the examinee stuck without a word: a wait that runs
// past its time shows a notice (the client, not the page, decides whether the
// exam goes on) and keeps waiting; a late answer takes the notice away.
(function (global) {
    'use strict';

    var CALLBACKS = ['documentReady', 'Init', 'OnLoginEnd', 'OnVerifyEnd', 'OnPlayEnd', 'OnRecordEnd',
        'OnRecordErr', 'OnWaitTimeEnd', 'OnInterruptEnd', 'OnCheckAudioEnd', 'OnDownloadPaperEnd',
        'OnDownloadPaperRestart', 'OnExamEnd', 'OnClientEvalEnd', 'OnServerEvalEnd', 'OnPlayVideoEnd'];

    var waiters = [];    // {names, data, resolve, timer, late}
    var unclaimed = [];  // {name, arg}, oldest first
    var seq = 0;
    var client = null;
    var listeners = {};  // callback name -> functions called on every call

    function el(id) { return document.getElementById(id); }

    function alertBox() {
        var box = el('ec-alert');
        if (!box) {
            box = document.createElement('div');
            box.id = 'ec-alert';
            box.className = 'ec-alert';
            box.hidden = true;
            document.body.appendChild(box);
        }
        return box;
    }

    // A notice over the page in Chinese and English.
    function notice(zh, en) {
        var box = alertBox();
        box.innerHTML = '';
        var a = document.createElement('div');
        a.textContent = zh;
        var b = document.createElement('div');
        b.className = 'en';
        b.textContent = en;
        box.appendChild(a);
        box.appendChild(b);
        box.hidden = false;
    }

    function clearNotice() {
        var box = el('ec-alert');
        if (box) box.hidden = true;
    }

    function send(name, args) {
        var text = args === undefined || args === null ? '' : String(args);
        try {
            if (!client) client = global.cef.exten.object();
            var r = client.SendCmd(name, text);
            return r === undefined || r === null ? '' : String(r);
        } catch (e) {
            notice('无法连接考试程序，请举手联系监考老师。',
                'The page cannot reach the exam program. Please raise your hand.');
            console.log('SendCmd ' + name + ' failed: ' + e);
            return '';
        }
    }

    // JSON answer of "getdata"; null when the client gave nothing usable.
    function getJson(key) {
        var text = send('getdata', key);
        if (!text) return null;
        try {
            return JSON.parse(text);
        } catch (e) {
            console.log('getdata ' + key + ': not JSON: ' + text.slice(0, 200));
            return null;
        }
    }

    function deliver(name, arg) {
        arg = arg === undefined || arg === null ? '' : String(arg);
        (listeners[name] || []).forEach(function (fn) { fn(arg); });
        for (var i = 0; i < waiters.length; i++) {
            var w = waiters[i];
            if (w.names.indexOf(name) >= 0 && (w.data === undefined || w.data === arg)) {
                waiters.splice(i, 1);
                finish(w);
                w.resolve({name: name, arg: arg});
                return;
            }
        }
        unclaimed.push({name: name, arg: arg});
        if (unclaimed.length > 50) unclaimed.shift();
    }

    function finish(w) {
        if (w.timer) clearTimeout(w.timer);
        w.timer = null;
        if (w.late) {
            w.late = false;
            if (!waiters.some(function (o) { return o.late; })) clearNotice();
        }
    }

    // Waits for one of the callbacks `names` (a name or a list) whose argument
    // equals `data` (any argument when undefined). Resolves with {name, arg}.
    // After `ms` (0: never) a notice says that the client has not answered.
    function expect(names, data, ms) {
        if (typeof names === 'string') names = [names];
        for (var i = 0; i < unclaimed.length; i++) {
            var u = unclaimed[i];
            if (names.indexOf(u.name) >= 0 && (data === undefined || data === u.arg)) {
                unclaimed.splice(i, 1);
                return Promise.resolve({name: u.name, arg: u.arg});
            }
        }
        var w = {names: names, data: data, timer: null, late: false};
        var p = new Promise(function (resolve) { w.resolve = resolve; });
        if (ms > 0) {
            w.timer = setTimeout(function () {
                w.timer = null;
                w.late = true;
                notice('考试程序长时间没有响应，请稍候；如果一直没有变化，请举手联系监考老师。',
                    'The exam program has not answered for a long time. Please wait; if nothing changes, raise your hand.');
            }, ms);
        }
        waiters.push(w);
        w.cancel = function () {
            var at = waiters.indexOf(w);
            if (at >= 0) waiters.splice(at, 1);
            finish(w);
        };
        p.cancel = w.cancel;
        return p;
    }

    // Drops every pending wait (the page gave up on what it asked for).
    function cancelAll() {
        waiters.slice().forEach(function (w) { w.cancel(); });
    }

    function on(name, fn) {
        (listeners[name] = listeners[name] || []).push(fn);
    }

    function tag(prefix) {
        seq += 1;
        return prefix + '_' + seq;
    }

    function sleep(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    // Resolves when the element is clicked (once); p.cancel() detaches.
    function click(elem) {
        var handler;
        var p = new Promise(function (resolve) {
            handler = function (ev) {
                if (elem.disabled) return;
                ev.preventDefault();
                elem.removeEventListener('click', handler);
                resolve(elem);
            };
            elem.addEventListener('click', handler);
        });
        p.cancel = function () { elem.removeEventListener('click', handler); };
        return p;
    }

    // The first of several promises; the others are cancelled when they can be.
    function first(list) {
        return Promise.race(list).then(function (v) {
            list.forEach(function (p) { if (p.cancel) p.cancel(); });
            return v;
        });
    }

    // ---- commands with their callbacks

    // Plays a sound; resolves at its end. A long file is fine: the notice
    // comes only after `ms` (default five minutes).
    function play(file, ms) {
        var data = tag('play');
        var p = expect('OnPlayEnd', data, ms || 300000);
        send('play', data + '|' + file);
        return p;
    }

    // The page-requested countdown (shown large in the bottom bar).
    function waitTime(seconds) {
        var data = tag('wait');
        var p = expect('OnWaitTimeEnd', data, seconds * 1000 + 30000);
        send('waittime', data + '|' + seconds + '|0');
        return p;
    }

    // The countdown that runs beside other commands.
    function countdown(seconds) {
        var data = tag('countdown');
        var p = expect('OnWaitTimeEnd', data, seconds * 1000 + 30000);
        send('countdown', data + '|' + seconds + '|0');
        return p;
    }

    function pause(seconds) {
        var data = tag('pause');
        var p = expect('OnInterruptEnd', data, seconds * 1000 + 30000);
        send('interrupt', data + '|' + seconds);
        return p;
    }

    // Records a spoken answer: resolves with {name: 'OnRecordEnd' | 'OnRecordErr'}.
    function record(seconds, soundFile, datFile, pprFile, category) {
        var data = tag('record');
        var p = expect(['OnRecordEnd', 'OnRecordErr'], data, seconds * 1000 + 60000);
        p.data = data;
        send('record', [data, seconds, soundFile, datFile, pprFile, category].join('|'));
        return p;
    }

    function status(file) {
        send('showstatus', file || '');
    }

    // The page's start: the client's "documentReady" after the load, or the
    // page's own load when that call does not come (a page shown by a flow
    // that does not send it).
    function ready(fn, fallbackMs) {
        var started = false;
        function start() {
            if (started) return;
            started = true;
            try {
                var r = fn();
                if (r && r.catch) r.catch(fail);
            } catch (e) {
                fail(e);
            }
        }
        expect('documentReady', undefined, 0).then(start);
        if (fallbackMs) {
            window.addEventListener('load', function () { setTimeout(start, fallbackMs); });
        }
    }

    function fail(e) {
        console.log('page error: ' + (e && e.stack ? e.stack : e));
        notice('页面出现错误，请举手联系监考老师。', 'The page has met an error. Please raise your hand.');
    }

    // ---- page helpers

    function stage(name) {
        document.body.dataset.stage = name;
    }

    function show(id, on) {
        var e = el(id);
        if (e) e.hidden = !on;
    }

    function text(id, value) {
        var e = el(id);
        if (e) e.textContent = value === undefined || value === null ? '' : String(value);
    }

    function enable(id, on) {
        var e = el(id);
        if (e) e.disabled = !on;
    }

    // Members of the packed XML-to-JSON form that may be one object or many.
    function list(v) {
        if (v === undefined || v === null || v === '') return [];
        return Array.isArray(v) ? v : [v];
    }

    // The text of an element that the packed form made a string or an object
    // with the text under its own name.
    function textOf(v, name) {
        if (v === undefined || v === null) return '';
        if (typeof v === 'string') return v;
        if (name && typeof v[name] === 'string') return v[name];
        if (typeof v['#text'] === 'string') return v['#text'];
        return '';
    }

    // The section page data with the pieces the pages use.
    function sectionData() {
        var d = getJson('getexamdata');
        if (!d || !d.SchemaSection) return null;
        var base = String(d.ExamineePath || '');
        if (base && !/[\\/]$/.test(base)) base += '/';
        var schema = d.SchemaSection;
        var concrete = list(d.ConcreteSection && d.ConcreteSection.item);
        var schemaItems = list(schema.item);
        return {
            raw: d,
            examineeId: String(d.ExamineeId || ''),
            title: textOf(schema.title, 'title'),
            displayTitle: schema.displayTitle || '',
            answerPrompt: schema.answer_prompt ? base + 'paper/' + schema.answer_prompt : '',
            paperPath: base + 'paper/',
            answerPath: base + 'answer/',
            items: concrete.map(function (it, i) {
                // Question numbers as the schema gives them (renumbered when shuffled).
                var nums = {};
                schemaItems.forEach(function (si) {
                    list(si.group).forEach(function (g) {
                        list(g.question).forEach(function (q) { nums[q.id] = q.num; });
                    });
                });
                var questions = [];
                list(it.group).forEach(function (g) {
                    list(g.question).forEach(function (q) {
                        questions.push({
                            id: q.id,
                            num: nums[q.id] || q.num,
                            attrs: q,
                            content: list(q.content).map(function (c) {
                                return {audio: c.audio || '', type: c.type || '', text: textOf(c, 'content')};
                            }),
                            options: list(q.option).map(function (o) {
                                return {key: o.key, text: textOf(o, 'option')};
                            })
                        });
                    });
                });
                var dir = list(it.direction)[0];
                var mat = list(it.material)[0];
                return {
                    index: i,
                    id: it.id,
                    folder: base + 'paper/' + it.id + '/',
                    direction: dir ? {audio: dir.audio || '', text: textOf(dir, 'direction')} : null,
                    material: mat ? {audio: mat.audio || '', count: parseInt(mat.playCount, 10) || 1} : null,
                    questions: questions
                };
            })
        };
    }

    CALLBACKS.forEach(function (name) {
        global[name] = function (arg) { deliver(name, arg); };
    });

    global.EC = {
        send: send, getJson: getJson, expect: expect, cancelAll: cancelAll, on: on, tag: tag,
        sleep: sleep, click: click, first: first, play: play, waitTime: waitTime, countdown: countdown,
        pause: pause, record: record, status: status, ready: ready, fail: fail, notice: notice,
        clearNotice: clearNotice, stage: stage, show: show, text: text, enable: enable, list: list,
        textOf: textOf, sectionData: sectionData, el: el
    };
})(window);
