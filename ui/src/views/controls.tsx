// The small form pieces the settings and report tabs are built from: a labelled row,
// an on/off switch, and a text field that commits its text when it loses the focus.
import { useState, type ChangeEvent, type ReactNode } from 'react';

export function SettingRow({ label, note, className, children }: {
  label: string;
  note?: string;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div className={className ? `field ${className}` : 'field'}>
      <div>
        <span className="field-label">{label}</span>
        {note ? <span className="field-note">{note}</span> : null}
      </div>
      {children}
    </div>
  );
}

export function ToggleSwitch({ checked, onChange, disabled, label }: {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  // accessible name of the checkbox
  label?: string;
}) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="track" />
    </label>
  );
}

type FieldProps = {
  // the record's current value
  value: string;
  // saves the text; resolves true once it is stored
  onCommit: (text: string) => Promise<boolean> | void;
  // commit at every loss of focus, also without a change
  commitAlways?: boolean;
  multiline?: boolean;
  id?: string;
  className?: string;
  placeholder?: string;
  rows?: number;
  type?: string;
  autoComplete?: string;
  'aria-label'?: string;
};

// Shows the record's value until the user types; nothing is sent while typing. On
// leaving, a text that differs from the record's value is committed unchanged. What
// was typed stays shown while the record keeps the value it had when typing began
// (so a failed save keeps the text, to be committed again on the next leave); once
// the record holds another value (our own save, or a change of the core's) the
// field shows the record again.
export function TextField({ value, onCommit, commitAlways, multiline, ...rest }: FieldProps) {
  const [draft, setDraft] = useState<{ base: string; text: string } | null>(null);
  const shown = draft !== null && draft.base === value ? draft.text : value;

  const onChange = (e: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    setDraft({ base: value, text: e.target.value });
  };
  const onBlur = () => {
    if (!commitAlways && shown === value) return;
    const text = shown;
    const pending = onCommit(text);
    if (pending) {
      pending.then((ok) => {
        if (ok) setDraft((d) => (d !== null && d.text === text ? null : d));
      });
    }
  };

  return multiline ? (
    <textarea {...rest} value={shown} onChange={onChange} onBlur={onBlur} />
  ) : (
    <input type="text" {...rest} value={shown} onChange={onChange} onBlur={onBlur} />
  );
}
