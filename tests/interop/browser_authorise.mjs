// Drives Debian's chromium (headless, through playwright-core) on vesk-server's
// authorisation page: the page must refuse to load in a frame, refuse a wrong
// password, and approve with the right one.
//
//   node browser_authorise.mjs URL USER_DATA_DIR
//
// The password comes from VESK_TEST_PASSWORD. Chromium trusts the server's CA through
// the NSS database in $HOME/.pki/nssdb (made by the caller); certificate errors are
// never ignored. With VESK_EXPECT_UNTRUSTED=1 it only checks that the page does NOT
// load (a HOME without the CA). Prints one JSON line of what it saw; exits 1 on the
// first failed check.
import { chromium } from 'playwright-core';

const [url, userDataDir] = process.argv.slice(2);
const user = process.env.VESK_TEST_USER;
const password = process.env.VESK_TEST_PASSWORD;
const seen = {};

function check(cond, what) {
  if (!cond) {
    console.error(`browser check failed: ${what}; seen so far: ${JSON.stringify(seen)}`);
    process.exit(1);
  }
}

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  ignoreHTTPSErrors: false,
  timeout: 60000,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
  env: { ...process.env },
});
try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);

  if (process.env.VESK_EXPECT_UNTRUSTED === '1') {
    let error = '';
    try {
      await page.goto(url);
    } catch (e) {
      error = String(e.message || e);
    }
    seen.untrustedError = error.split('\n')[0].replace(/oauth_token=[^&\s]*/g, 'oauth_token=(redacted)');
    check(/ERR_CERT_AUTHORITY_INVALID|ERR_CERT/.test(error), 'an untrusted certificate was accepted');
    console.log(JSON.stringify(seen));
    process.exit(0);
  }

  // Anti-framing: the headers, and chromium's own refusal to show it in a frame.
  const first = await page.goto(url);
  const headers = first.headers();
  seen.status = first.status();
  seen.xFrameOptions = headers['x-frame-options'];
  seen.csp = headers['content-security-policy'];
  check(first.status() === 200, 'the authorisation page did not open');
  check(/^deny$/i.test(headers['x-frame-options'] || ''), 'X-Frame-Options is not DENY');
  check(/frame-ancestors 'none'/.test(headers['content-security-policy'] || ''),
    "CSP has no frame-ancestors 'none'");
  check((await page.title()).length > 0 && await page.locator('#approve').count() === 1,
    'no approve button');

  const framer = await context.newPage();
  await framer.setContent(`<iframe id="f" src="${url}" width="600" height="400"></iframe>`);
  await framer.waitForLoadState('load');
  const frame = framer.frames().find((f) => f !== framer.mainFrame());
  seen.framedUrl = frame ? frame.url() : null;
  const framedButtons = frame ? await frame.locator('#approve').count().catch(() => 0) : 0;
  check(framedButtons === 0, 'the page loaded inside a frame');
  await framer.close();

  // A wrong password: refused, the form shown again with a message, nothing approved.
  await page.fill('#user', user);
  await page.fill('#password', 'not-' + password);
  const [wrong] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.click('#approve'),
  ]);
  await page.waitForLoadState('load');
  seen.wrongPasswordStatus = wrong.status();
  check(wrong.status() === 401, 'a wrong password was not refused with 401');
  check((await page.content()).includes('Wrong user name or password.'), 'no wrong-password message');
  check(await page.locator('#password').inputValue() === '', 'the password was echoed back');

  // The right one approves.
  await page.fill('#user', user);
  await page.fill('#password', password);
  const [approved] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.click('#approve'),
  ]);
  await page.waitForLoadState('load');
  seen.approveStatus = approved.status();
  seen.approvedText = (await page.locator('body').innerText()).slice(0, 200);
  check(approved.status() === 200, 'approval did not succeed');
  console.log(JSON.stringify(seen));
} finally {
  await context.close();
}
