// Drives the server's web page in the system's headless Chromium: loads it, logs in with the given
// user, and prints what the page then shows as one JSON line.
"use strict";
const puppeteer = require("puppeteer-core");

async function main() {
  const [base, name, password] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.QX_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    const failed = [];
    page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    await page.goto(`${base}/projects/any/page`, { waitUntil: "networkidle0" });
    const title = await page.title();
    await page.waitForSelector("form#login");
    // A wrong password first: the page says why and stays on the form.
    await page.type("input[name=name]", name);
    await page.type("input[name=password]", "not-the-password");
    await page.click("button[type=submit]");
    await page.waitForSelector("#login-error");
    const refusal = await page.$eval("#login-error", (e) => e.textContent);
    await page.type("input[name=name]", name);
    await page.type("input[name=password]", password);
    await page.click("button[type=submit]");
    await page.waitForSelector("#server-status", { timeout: 20000 });
    const status = await page.$eval("#server-status", (e) => e.textContent);
    const collections = await page.$$eval("#collections tbody tr", (rows) =>
      rows.map((row) => Array.from(row.cells, (c) => c.textContent)));
    await page.evaluate(() => document.fonts.ready);
    const font = await page.evaluate(() => document.fonts.check('16px "IBM Plex Sans"') &&
      Array.from(document.fonts).some((f) => f.family.includes("IBM Plex Sans") && f.status === "loaded"));
    console.log(JSON.stringify({ title, refusal, status, collections, font, failed }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
