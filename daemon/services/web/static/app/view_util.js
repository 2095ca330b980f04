// Periodic refreshes rebuild a list only when its content changed, so a
// control being used (an open drop-down, a focused box or button) is not
// replaced under the user's hands.

import {setChildren} from './dom.js';

// Replaces el's children with build() when `content` (any JSON-able value)
// differs from what el shows; returns true when it did.
export function refill(el, content, build) {
  const sig = JSON.stringify(content);
  if (el.dataset.content === sig) return false;
  el.dataset.content = sig;
  setChildren(el, build());
  return true;
}
