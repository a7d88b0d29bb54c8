// The challenge page: opens a session, has the worker solve and sign the proof of work, shows the
// captcha when the session asks for one, waits the minimum time a person would take, posts the
// answer with the browser's signals and goes where the visitor wanted to go.
(function () {
  'use strict';

  const root = document.getElementById('challenge');
  const status = document.getElementById('status');
  const bar = document.getElementById('progress');
  const problem = document.getElementById('problem');
  const retry = document.getElementById('retry');
  const captchaBox = document.getElementById('captcha');
  const honeypot = document.getElementById('website');

  const returnPath = root.dataset.return || '/';
  const pageSiteKey = root.dataset.siteKey || '';
  const solverKey = root.dataset.solverKey || '';

  const MIN_WAIT_MS = {simple: 4000, captcha: 6000};
  const WAIT_MARGIN_MS = 250;  // the server measures from its own clock
  const MAX_ROUNDS = 3;        // fresh sessions before asking the visitor to retry
  const TRACE_POINTS = 50;
  const CAPTCHA_SCRIPT = 'https://js.hcaptcha.com/1/api.js?render=explicit&onload=';

  // Whole numbers only: the server reads these as integers.
  const trace = [];
  window.addEventListener('mousemove', (e) => {
    const p = {x: Math.round(e.clientX), y: Math.round(e.clientY), t: Math.round(performance.now())};
    const last = trace[trace.length - 1];
    if (last && last.x === p.x && last.y === p.y) return;
    trace.push(p);
    if (trace.length > TRACE_POINTS) trace.shift();
  }, {passive: true});

  function say(text) { status.textContent = text; }

  function progress(fraction) {
    bar.style.width = Math.min(100, Math.round(fraction * 100)) + '%';
  }

  function signals() {
    const languages = navigator.languages && navigator.languages.length ?
        Array.from(navigator.languages) : (navigator.language ? [navigator.language] : []);
    return {
      webdriver: navigator.webdriver === true,
      pluginsLength: navigator.plugins ? navigator.plugins.length | 0 : 0,
      userHelper: navigator.vendor || '',
      languages: languages,
      mouseTraces: trace.slice(),
      website: honeypot.value,
      platform: navigator.platform || '',
      concurrency: navigator.hardwareConcurrency | 0,
    };
  }

  // Only a path of this site: "next" echoes what the page was opened with, and "//host/..."
  // or an absolute URL there must not take the visitor elsewhere.
  function sameSite(next) {
    try {
      const url = new URL(next, window.location.origin);
      if (url.origin === window.location.origin) return url.pathname + url.search + url.hash;
    } catch (e) { /* fall through */ }
    return '/';
  }

  async function call(url, options) {
    const response = await fetch(url, Object.assign({credentials: 'same-origin', cache: 'no-store'},
                                                    options));
    try {
      return await response.json();
    } catch (e) {
      return {error: 'status ' + response.status};
    }
  }

  function solve(challenge, difficulty) {
    return new Promise((resolve, reject) => {
      const worker = new Worker('/cdn-data/pow-worker.js');
      const expected = Math.pow(2, difficulty);
      worker.onmessage = (event) => {
        if (event.data.progress) {
          progress(1 - Math.exp(-event.data.progress / expected));
          return;
        }
        worker.terminate();
        progress(1);
        resolve(event.data.nonce);
      };
      worker.onerror = (event) => {
        worker.terminate();
        reject(new Error(event.message || 'solver failed'));
      };
      worker.postMessage({challenge: challenge, difficulty: difficulty, key: solverKey});
    });
  }

  let captchaReady = null;
  function loadCaptcha() {
    if (!captchaReady) {
      captchaReady = new Promise((resolve, reject) => {
        const callback = 'challengeCaptchaLoaded';
        window[callback] = () => resolve(window.hcaptcha);
        const script = document.createElement('script');
        script.src = CAPTCHA_SCRIPT + callback;
        script.async = true;
        script.onerror = () => reject(new Error('captcha could not be loaded'));
        document.head.appendChild(script);
      });
    }
    return captchaReady;
  }

  async function captchaToken(siteKey) {
    const hcaptcha = await loadCaptcha();
    captchaBox.hidden = false;
    captchaBox.textContent = '';
    return new Promise((resolve, reject) => {
      hcaptcha.render(captchaBox, {
        sitekey: siteKey,
        callback: resolve,
        'expired-callback': () => reject(new Error('captcha expired')),
        'error-callback': () => reject(new Error('captcha failed')),
      });
    });
  }

  function sleepUntil(when) {
    return new Promise((resolve) => setTimeout(resolve, Math.max(0, when - performance.now())));
  }

  // One session from init to answer: {next} on success, else {error}.
  async function round() {
    say('Solving a small puzzle in your browser\u2026');
    progress(0);
    const init = await call('/cdn-bin/init?path=' + encodeURIComponent(returnPath));
    if (init.error) return init;
    const opened = performance.now();
    const captcha = init.validationType === 'captcha';
    const nonce = await solve(init.challenge, init.difficulty);
    const body = {nonce: nonce};
    if (captcha) {
      say('One more step: please confirm you are human.');
      body['h-captcha-response'] = await captchaToken(init.siteKey || pageSiteKey);
      say('Thank you, checking\u2026');
    }
    if (!captcha) say('Almost done\u2026');
    await sleepUntil(opened + MIN_WAIT_MS[captcha ? 'captcha' : 'simple'] + WAIT_MARGIN_MS);
    body.signals = signals();
    const endpoint = captcha ? '/cdn-bin/captcha/' : '/cdn-bin/validate/';
    return call(endpoint + encodeURIComponent(init.sessionId), {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
  }

  const MESSAGES = {
    rateLimit: 'Too many attempts from your network. Please wait a minute and try again.',
    serviceOverloaded: 'The site is very busy right now. Please try again in a moment.',
    connectionError: 'The captcha check could not be completed. Please try again.',
  };

  async function run() {
    problem.hidden = true;
    retry.hidden = true;
    let last = {};
    for (let i = 0; i < MAX_ROUNDS; i++) {
      try {
        last = await round();
      } catch (e) {
        last = {error: e.message};
      }
      if (last.next) {
        say('Done. Taking you to the page\u2026');
        window.location.replace(sameSite(last.next));
        return;
      }
      if (MESSAGES[last.error]) break;  // a new session would meet the same answer
    }
    say('We could not confirm your browser.');
    problem.textContent = MESSAGES[last.error] ||
        'Please make sure JavaScript and cookies are enabled, then try again.';
    problem.hidden = false;
    retry.hidden = false;
    captchaBox.hidden = true;
  }

  retry.addEventListener('click', run);
  run();
})();
