// Plays a visitor in Debian's Chromium against a challenged site: opens the page, lets the
// challenge page do its work (moving the mouse like a person meanwhile), and reports what the
// browser ended up with as one JSON line on standard output.
//
//   node challenge.mjs '<options as JSON>'
//
// Options: url (the challenged page), host and port (mapped to 127.0.0.1), userAgent (optional),
// screenshot (a path for a picture of the challenge page, optional), captchaToken (when set, the
// captcha widget's script is replaced by a stub that yields this token once its button is
// pressed), timeoutMs.
import {chromium} from 'playwright-core';

const opts = JSON.parse(process.argv[2]);
const timeout = opts.timeoutMs || 60000;

// A stand-in for the provider's widget script: it draws one button and hands the page the token.
function captchaStub(token) {
  return `(function () {
  var onload = new URL(document.currentScript.src).searchParams.get('onload');
  window.hcaptcha = {
    render: function (box, params) {
      var button = document.createElement('button');
      button.id = 'captcha-stub';
      button.type = 'button';
      button.textContent = 'I am human';
      button.dataset.sitekey = params.sitekey;
      button.onclick = function () { params.callback(${JSON.stringify(token)}); };
      box.appendChild(button);
      return 'stub';
    }
  };
  if (onload) window[onload]();
})();`;
}

// The mouse moves as a hand does: curved paths in small steps with pauses. The page's signals
// would take a straight run of steps or a long jump in no time for a machine.
const mouse = {x: 0, y: 0};

async function step(page, x, y) {
  mouse.x = Math.round(x);
  mouse.y = Math.round(y);
  await page.mouse.move(mouse.x, mouse.y);
  await page.waitForTimeout(40);
}

async function wander(page) {
  for (let i = 0; i < 12; i++) {
    const a = i / 3;
    await step(page, 200 + 80 * Math.cos(a), 200 + 60 * Math.sin(a));
  }
}

// Along a bent line to (x, y), then a press and release where the pointer stands.
async function clickAt(page, x, y) {
  const from = {...mouse};
  const steps = 10;
  for (let i = 1; i <= steps; i++) {
    const f = i / steps;
    const bend = 30 * Math.sin(Math.PI * f);
    await step(page, from.x + (x - from.x) * f + bend, from.y + (y - from.y) * f - bend);
  }
  await page.mouse.down();
  await page.mouse.up();
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  // A person's browser does not announce remote control; the page reports navigator.webdriver
  // as it finds it.
  ignoreDefaultArgs: ['--enable-automation'],
  args: [`--host-resolver-rules=MAP ${opts.host} 127.0.0.1`, '--disable-gpu',
         '--disable-blink-features=AutomationControlled'],
});
const result = {};
try {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    locale: 'en-US',
    viewport: {width: 900, height: 640},
    ...(opts.userAgent ? {userAgent: opts.userAgent} : {}),
  });
  if (opts.captchaToken) {
    await context.route('https://js.hcaptcha.com/**', (route) => route.fulfill({
      status: 200, contentType: 'text/javascript', body: captchaStub(opts.captchaToken)}));
  }
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const first = await page.goto(opts.url);
  result.firstStatus = first.status();
  result.webdriver = await page.evaluate(() => navigator.webdriver);
  await page.waitForSelector('#challenge');
  await wander(page);
  if (opts.screenshot) {
    await page.waitForFunction(() => document.getElementById('status').textContent.length > 0);
    await page.screenshot({path: opts.screenshot});
  }
  if (opts.captchaToken) {
    const stub = await page.waitForSelector('#captcha-stub');
    result.widgetSiteKey = await stub.getAttribute('data-sitekey');
    const box = await stub.boundingBox();
    await clickAt(page, box.x + box.width / 2, box.y + box.height / 2);
  }
  // The page replaces itself with the origin's page once the answer is accepted, or gives up
  // with a message.
  const outcome = await Promise.race([
    page.waitForSelector('#origin-page').then(() => 'landed'),
    page.waitForSelector('#problem:not([hidden])').then(() => 'problem'),
  ]);
  if (outcome === 'problem') throw new Error('the page gave up: ' + await page.textContent('#problem'));
  result.landedUrl = page.url();
  result.landedText = await page.textContent('#origin-page');
  result.cookies = (await context.cookies()).map(
      (c) => ({name: c.name, value: c.value, domain: c.domain, path: c.path, httpOnly: c.httpOnly,
               secure: c.secure, sameSite: c.sameSite}));
  const next = await page.goto(opts.url.replace(/[^/]*$/, 'next-page'));
  result.nextStatus = next.status();
  result.nextText = await page.textContent('body');
} catch (e) {
  result.error = String(e && e.stack || e);
  try {
    const page = browser.contexts()[0].pages()[0];
    result.pageStatus = await page.textContent('#status', {timeout: 1000});
  } catch (ignored) { /* the page is gone */ }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');
