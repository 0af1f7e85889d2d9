// The options page: how pictures go onto the unit, and the sites the user allowed or denied,
// each with a button that forgets the choice.
import { localize, text } from "./i18n.js";
import { settings, saveSettings } from "./settings.js";
import { choices, forget } from "./sites.js";
import { watchUnitFiles } from "./unit-list.js";

// Shows the pictures' setting, and stores each change of it.
async function showPictures() {
  const { pictures } = await settings();
  for (const choice of document.querySelectorAll('input[name="pictures"]')) {
    choice.checked = Number(choice.value) === pictures;
    choice.addEventListener("change", () => {
      if (choice.checked) saveSettings({ pictures: Number(choice.value) }).catch(() => {});
    });
  }
}

// Lists the remembered choices anew.
async function show() {
  const all = await choices();
  const rows = document.getElementById("sites");
  rows.replaceChildren();
  const sites = Object.keys(all).sort();
  document.getElementById("none").hidden = sites.length > 0;
  for (const site of sites) {
    const row = document.createElement("tr");
    const name = document.createElement("td");
    name.textContent = site;
    const choice = document.createElement("td");
    choice.textContent = text(all[site] === "allowed" ? "optionsYes" : "optionsNo");
    const action = document.createElement("td");
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = text("optionsRemove");
    remove.dataset.site = site;
    remove.addEventListener("click", async () => {
      await forget(site);
      await show();
    });
    action.append(remove);
    row.append(name, choice, action);
    rows.append(row);
  }
}

// The setting of the unit's section: whether a transfer replaces an earlier copy.
async function showReplaceEarlier() {
  const box = document.getElementById("replace-earlier");
  box.checked = (await settings()).replaceEarlier;
  box.addEventListener("change", () => saveSettings({ replaceEarlier: box.checked }));
  box.dataset.ready = "true";
}

localize(document);
showPictures();
show();
showReplaceEarlier();
watchUnitFiles(document.getElementById("unit-files"));
