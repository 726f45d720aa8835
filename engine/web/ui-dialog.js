// Modal dialogs of the Ombrix page, on the browser's own <dialog>: showModal() keeps focus
// and the screen reader inside, Escape closes. This adds what the element lacks: focus goes
// to the field marked autofocus (else the first control) and, on closing, back to the
// control that opened the dialog; Tab cycles through the dialog's controls; a click on the backdrop closes; buttons marked
// data-dialog-open="ID" open dialog ID and buttons marked data-dialog-close close theirs.
(function (root) {
  "use strict";

  const FOCUSABLE = "input:not([disabled]):not([type=hidden]), select:not([disabled]), " +
    "textarea:not([disabled]), button:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])";
  const openers = new WeakMap();

  // The dialog's controls a person can reach, in document order.
  function focusable(dialog) {
    return [...dialog.querySelectorAll(FOCUSABLE)].filter((element) => element.getClientRects().length > 0);
  }

  function firstFocus(dialog) {
    const marked = dialog.querySelector("[autofocus]");
    if (marked && !marked.disabled && marked.getClientRects().length) return marked;
    return focusable(dialog)[0] || dialog;
  }

  function open(dialog, opener) {
    if (!dialog || dialog.open) return;
    const from = opener || root.document.activeElement;
    openers.set(dialog, from instanceof root.HTMLElement ? from : null);
    dialog.showModal();
    const target = firstFocus(dialog);
    if (target === dialog) dialog.setAttribute("tabindex", "-1");
    target.focus();
    dialog.dispatchEvent(new root.CustomEvent("dialog-open"));
  }

  function close(dialog) {
    if (dialog?.open) dialog.close();
  }

  function wire(dialog) {
    dialog.addEventListener("close", () => {
      const opener = openers.get(dialog);
      openers.delete(dialog);
      if (opener && opener.isConnected && !opener.disabled) opener.focus();
    });
    // A click on the dialog element itself is a click on its backdrop: the content sits in
    // an inner box that fills the dialog.
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) close(dialog);
    });
    // Tab past the last control comes back to the first (and Shift+Tab the other way)
    // instead of leaving the page for the browser's own controls.
    dialog.addEventListener("keydown", (event) => {
      if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
      const controls = focusable(dialog);
      if (!controls.length) return;
      const first = controls[0];
      const last = controls[controls.length - 1];
      const active = root.document.activeElement;
      if (event.shiftKey && (active === first || active === dialog)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && active === last) {
        event.preventDefault();
        first.focus();
      }
    });
    for (const button of dialog.querySelectorAll("[data-dialog-close]")) {
      button.addEventListener("click", () => close(dialog));
    }
  }

  function init(document) {
    for (const dialog of document.querySelectorAll("dialog")) wire(dialog);
    for (const button of document.querySelectorAll("[data-dialog-open]")) {
      button.addEventListener("click", () => open(document.getElementById(button.dataset.dialogOpen), button));
    }
  }

  root.OmbrixDialog = { open, close, init };
})(globalThis);
