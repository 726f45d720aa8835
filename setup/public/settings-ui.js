// Dialog helpers of the settings panel: placing it next to the button that opened it, the
// reset confirmation, and drop-down list widgets in place of the native lists (which stay the
// source of truth, so the rest of the page keeps reading and writing the native elements).
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.SettingsUI = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.start());
    else api.start();
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const MARGIN = 12;
  const LIST_EDGE = 8;
  const LIST_GAP = 6;
  const LIST_MIN_HEIGHT = 44;
  const LIST_MAX_HEIGHT = 280;
  const LIST_MIN_WIDTH = 180;
  const LIST_FLIP_BELOW = 160;
  const TYPEAHEAD_MS = 700;

  const CONFIRM_TEXTS = {
    id: { title: "Reset Pengaturan?", body: "Kembalikan pengaturan ke nilai bawaan? Tindakan ini tidak menghapus aplikasi atau berkas Anda.",
      cancel: "Batal", confirm: "Reset" },
    en: { title: "Reset Settings?", body: "Restore default settings? Your apps and files will stay intact.",
      cancel: "Cancel", confirm: "Reset" },
  };

  // Where the settings dialog goes on a wide window: above its button, kept inside the window.
  function placement(windowWidth, windowHeight, button) {
    const width = Math.min(480, windowWidth - 2 * MARGIN);
    const centre = button.left + button.width / 2;
    const left = Math.min(windowWidth - MARGIN - width, Math.max(MARGIN, centre - width / 2));
    const bottomEdge = Math.min(windowHeight - MARGIN, button.top - MARGIN);
    const maxHeight = Math.max(120, bottomEdge - MARGIN);
    return { width, left, bottom: windowHeight - bottomEdge, maxHeight };
  }

  // Where a list box goes for a button rectangle.
  function listPlacement(windowWidth, windowHeight, button, wanted) {
    const below = windowHeight - button.bottom - LIST_GAP - LIST_EDGE;
    const above = button.top - LIST_GAP - LIST_EDGE;
    const up = below < LIST_FLIP_BELOW && above > below;
    const room = up ? above : below;
    const height = Math.max(LIST_MIN_HEIGHT, Math.min(LIST_MAX_HEIGHT, wanted, room));
    const width = Math.min(windowWidth - 2 * LIST_EDGE, Math.max(LIST_MIN_WIDTH, button.width));
    const left = Math.min(windowWidth - LIST_EDGE - width, Math.max(LIST_EDGE, button.left));
    const top = up ? Math.max(LIST_EDGE, button.top - LIST_GAP - height) : button.bottom + LIST_GAP;
    return { up, top, left, width, height };
  }

  let placed = null;

  function place(dialog, button) {
    const window = root;
    if (!dialog || !button) return;
    placed = { dialog, button };
    const style = dialog.style;
    if (window.innerWidth <= 600) {
      for (const name of ["position", "margin", "width", "left", "top", "bottom", "maxHeight"]) style[name] = "";
      return;
    }
    const spot = placement(window.innerWidth, window.innerHeight, button.getBoundingClientRect());
    style.position = "fixed";
    style.margin = "0";
    style.width = spot.width + "px";
    style.left = spot.left + "px";
    style.top = "auto";
    style.bottom = spot.bottom + "px";
    style.maxHeight = spot.maxHeight + "px";
  }

  function languageTexts() {
    const i18n = root.CorvaneI18n;
    return CONFIRM_TEXTS[i18n && i18n.language === "en" ? "en" : "id"];
  }

  let confirmDialog = null;
  let confirmOpen = false;

  function buildConfirm() {
    const document = root.document;
    const dialog = document.createElement("dialog");
    dialog.className = "confirm-dialog";
    dialog.id = "confirmReset";
    dialog.setAttribute("role", "alertdialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.setAttribute("data-no-i18n", "");
    dialog.setAttribute("aria-labelledby", "confirmResetTitle");
    dialog.setAttribute("aria-describedby", "confirmResetBody");
    const title = document.createElement("h2");
    title.id = "confirmResetTitle";
    const body = document.createElement("p");
    body.id = "confirmResetBody";
    const actions = document.createElement("div");
    actions.className = "dialog-actions";
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.className = "button secondary";
    cancel.id = "confirmResetCancel";
    cancel.value = "cancel";
    const confirm = document.createElement("button");
    confirm.type = "button";
    confirm.className = "button danger";
    confirm.id = "confirmResetConfirm";
    confirm.value = "reset";
    cancel.addEventListener("click", () => dialog.close("cancel"));
    confirm.addEventListener("click", () => dialog.close("reset"));
    actions.append(cancel, confirm);
    dialog.append(title, body, actions);
    document.body.append(dialog);
    return dialog;
  }

  function confirmReset() {
    const document = root.document;
    if (!document || confirmOpen) return Promise.resolve(false);
    if (!confirmDialog) confirmDialog = buildConfirm();
    const dialog = confirmDialog;
    const texts = languageTexts();
    dialog.querySelector("#confirmResetTitle").textContent = texts.title;
    dialog.querySelector("#confirmResetBody").textContent = texts.body;
    dialog.querySelector("#confirmResetCancel").textContent = texts.cancel;
    dialog.querySelector("#confirmResetConfirm").textContent = texts.confirm;
    const previous = document.activeElement;
    confirmOpen = true;
    dialog.returnValue = "";
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        confirmOpen = false;
        resolve(dialog.returnValue === "reset");
        if (previous && typeof previous.focus === "function") previous.focus({ preventScroll: true });
      }, { once: true });
      dialog.showModal();
      dialog.querySelector("#confirmResetCancel").focus();
    });
  }

  // ---- List widgets --------------------------------------------------------------------------

  const widgets = new Set();
  let serial = 0;

  // The button that stands for a native list and the list box it opens (appended to the
  // dialog, or the body), tied to the list's label for screen readers.
  function buildListElements(document, select, number) {
    const container = select.closest("dialog") || document.body;
    const label = select.id ? document.querySelector(`label[for="${select.id}"]`) : null;
    if (label && !label.id) label.id = select.id + "Label";

    const button = document.createElement("button");
    button.type = "button";
    button.className = "select-button";
    button.id = (select.id || "list" + number) + "Button";
    // A combobox may point at its active option; a plain button may not.
    button.setAttribute("role", "combobox");
    button.setAttribute("aria-haspopup", "listbox");
    button.setAttribute("aria-expanded", "false");
    const value = document.createElement("span");
    value.className = "select-value";
    value.setAttribute("data-no-i18n", "");
    const chevron = document.createElement("span");
    chevron.className = "select-chevron";
    chevron.setAttribute("aria-hidden", "true");
    button.append(value, chevron);

    const list = document.createElement("ul");
    list.className = "select-list";
    list.id = (select.id || "list" + number) + "Options";
    list.setAttribute("role", "listbox");
    list.setAttribute("data-no-i18n", "");
    list.hidden = true;
    button.setAttribute("aria-controls", list.id);
    if (label) {
      button.setAttribute("aria-labelledby", `${label.id} ${button.id}`);
      list.setAttribute("aria-labelledby", label.id);
      label.addEventListener("click", (event) => {
        event.preventDefault();
        button.focus();
      });
    } else if (select.hasAttribute("aria-label")) {
      // A combobox is not named by its text.
      button.setAttribute("aria-label", select.getAttribute("aria-label"));
      list.setAttribute("aria-label", select.getAttribute("aria-label"));
    }
    select.hidden = true;
    select.tabIndex = -1;
    select.after(button);
    container.append(list);
    return { button, value, list };
  }

  // Type to find: letters typed less than TYPEAHEAD_MS apart make one prefix. Returns the
  // prefix so far after each letter.
  function createTypeahead(now) {
    let typed = "";
    let typedAt = 0;
    return (letter) => {
      const time = now();
      typed = time - typedAt > TYPEAHEAD_MS ? letter : typed + letter;
      typedAt = time;
      return typed;
    };
  }

  // The first item whose text begins with the prefix (case-insensitive), searching from the
  // item at `start` round to it again; a single letter starts after it, so that pressing the
  // same letter again steps through the items with that letter. -1 when none matches.
  function typeaheadIndex(texts, start, typed) {
    if (!texts.length) return -1;
    const wanted = typed.toLocaleLowerCase();
    for (let step = typed.length === 1 ? 1 : 0; step <= texts.length; step++) {
      const index = (start + step + texts.length) % texts.length;
      if (texts[index].toLocaleLowerCase().startsWith(wanted)) return index;
    }
    return -1;
  }

  // Keys on the list's button, as on a native list box. widget: isOpen(), count(), active(),
  // open(), close(refocus), choose(index), highlight(index), search(letter).
  function listKey(event, widget) {
    const openNow = widget.isOpen();
    switch (event.key) {
      case "Enter":
      case " ":
        event.preventDefault();
        if (openNow) {
          widget.choose(widget.active());
          widget.close(true);
        } else widget.open();
        return;
      case "ArrowDown":
      case "ArrowUp": {
        event.preventDefault();
        if (!openNow) {
          widget.open();
          return;
        }
        widget.highlight(widget.active() + (event.key === "ArrowDown" ? 1 : -1));
        return;
      }
      case "Home":
      case "End": {
        const count = widget.count();
        event.preventDefault();
        if (!openNow) widget.open();
        widget.highlight(event.key === "Home" ? 0 : count - 1);
        return;
      }
      case "Escape":
        if (openNow) {
          event.preventDefault();
          event.stopPropagation();
          widget.close(true);
        }
        return;
      case "Tab":
        widget.close(false);
        return;
      default:
        if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
          event.preventDefault();
          widget.search(event.key);
        }
    }
  }

  // Writes to the native list from code (value, selectedIndex) call `changed` afterwards, so
  // that the button shows them.
  function followWrites(select, changed) {
    const proto = Object.getPrototypeOf(select);
    for (const property of ["value", "selectedIndex"]) {
      const descriptor = Object.getOwnPropertyDescriptor(root.HTMLSelectElement.prototype, property) ||
        Object.getOwnPropertyDescriptor(proto, property);
      if (!descriptor || !descriptor.set) continue;
      Object.defineProperty(select, property, {
        configurable: true,
        get() { return descriptor.get.call(this); },
        set(next) {
          descriptor.set.call(this, next);
          changed();
        },
      });
    }
    select.addEventListener("change", changed);
  }

  function enhance(select) {
    const document = root.document;
    if (!select || select.dataset.enhanced === "true") return null;
    select.dataset.enhanced = "true";
    const { button, value, list } = buildListElements(document, select, ++serial);
    const typeahead = createTypeahead(() => Date.now());
    let active = -1;

    function options() {
      return [...select.options];
    }
    function render() {
      const chosen = select.options[select.selectedIndex];
      value.textContent = chosen ? chosen.textContent.trim() : "";
      for (const [index, item] of [...list.children].entries()) item.setAttribute("aria-selected", String(index === select.selectedIndex));
    }
    function rebuild() {
      list.replaceChildren(...options().map((option, index) => {
        const item = document.createElement("li");
        item.id = `${list.id}-${index}`;
        item.setAttribute("role", "option");
        item.textContent = option.textContent.trim();
        item.addEventListener("pointerdown", (event) => event.preventDefault());
        item.addEventListener("click", () => {
          choose(index);
          close(true);
        });
        return item;
      }));
      render();
    }
    function highlight(index) {
      const items = [...list.children];
      if (!items.length) return;
      active = Math.max(0, Math.min(items.length - 1, index));
      items.forEach((item, at) => item.classList.toggle("active", at === active));
      button.setAttribute("aria-activedescendant", items[active].id);
      if (items[active].scrollIntoView) items[active].scrollIntoView({ block: "nearest" });
    }
    function position() {
      const rect = button.getBoundingClientRect();
      list.style.maxHeight = "";
      const wanted = list.scrollHeight || LIST_MAX_HEIGHT;
      const spot = listPlacement(root.innerWidth, root.innerHeight, rect, wanted);
      Object.assign(list.style, {
        position: "fixed", left: spot.left + "px", top: spot.top + "px", width: spot.width + "px",
        maxHeight: spot.height + "px",
      });
      list.classList.toggle("above", spot.up);
    }
    function open() {
      if (!list.hidden) return;
      for (const other of widgets) if (other !== widget) other.close(false);
      list.hidden = false;
      button.setAttribute("aria-expanded", "true");
      position();
      highlight(Math.max(0, select.selectedIndex));
    }
    function close(refocus) {
      if (list.hidden) return;
      list.hidden = true;
      button.setAttribute("aria-expanded", "false");
      button.removeAttribute("aria-activedescendant");
      if (refocus) button.focus({ preventScroll: true });
    }
    function choose(index) {
      if (index < 0 || index >= select.options.length) return;
      if (index === select.selectedIndex) return;
      select.selectedIndex = index;
      select.dispatchEvent(new root.Event("input", { bubbles: true }));
      select.dispatchEvent(new root.Event("change", { bubbles: true }));
    }
    // Closed, a match is chosen at once; open, it is only highlighted.
    function search(letter) {
      const typed = typeahead(letter);
      const texts = [...list.children].map((item) => item.textContent);
      const index = typeaheadIndex(texts, list.hidden ? select.selectedIndex : active, typed);
      if (index < 0) return;
      if (list.hidden) choose(index);
      else highlight(index);
    }

    button.addEventListener("click", () => {
      if (list.hidden) open();
      else close(true);
    });
    button.addEventListener("keydown", (event) => listKey(event, {
      isOpen: () => !list.hidden, count: () => select.options.length, active: () => active,
      open, close, choose, highlight, search,
    }));
    followWrites(select, render);

    const widget = { select, button, list, close, rebuild, position, isOpen: () => !list.hidden };
    widgets.add(widget);
    rebuild();
    return widget;
  }

  function closeAll(refocus) {
    for (const widget of widgets) widget.close(refocus);
  }

  let started = false;
  function start() {
    const document = root.document;
    if (started || !document) return;
    started = true;
    for (const select of document.querySelectorAll("#settingsDialog select:not([data-language])")) enhance(select);
    document.addEventListener("pointerdown", (event) => {
      for (const widget of widgets) {
        if (!widget.isOpen()) continue;
        if (widget.list.contains(event.target) || widget.button.contains(event.target)) continue;
        widget.close(false);
      }
    }, true);
    document.addEventListener("scroll", (event) => {
      for (const widget of widgets) if (widget.isOpen() && !widget.list.contains(event.target)) widget.close(false);
    }, true);
    root.addEventListener("resize", () => {
      closeAll(false);
      if (placed && placed.dialog.open && placed.dialog.classList.contains("placed")) place(placed.dialog, placed.button);
    });
    root.addEventListener("blur", () => closeAll(false));
    for (const dialog of document.querySelectorAll("dialog")) dialog.addEventListener("close", () => closeAll(false));
    root.addEventListener("oxae:language", () => {
      for (const widget of widgets) {
        widget.close(false);
        widget.rebuild();
      }
    });
  }

  return { confirmReset, place, enhance, start, placement, listPlacement, createTypeahead, typeaheadIndex, listKey };
});
