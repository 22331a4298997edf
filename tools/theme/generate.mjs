// Derives Merlon's colour roles from the brand seed with the reference Material colour
// utilities (tonal-spot scheme, light, standard contrast) and prints them as JSON.
// Usage: node generate.mjs [output.json]   (prints to standard output without a path)
// The result is committed as src/theme/scheme_tonal_spot_light.json; the theme tests run this
// script again and compare, so any change of seed or library shows up as a test failure.
import { writeFileSync } from 'node:fs';
import { Hct, MaterialDynamicColors, SchemeTonalSpot } from '@material/material-color-utilities';

const SEED = 0xffff7a00;

// Every role of the Material 3 colour scheme, in a fixed order so the output is stable.
const ROLES = [
  'primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer',
  'primaryFixed', 'primaryFixedDim', 'onPrimaryFixed', 'onPrimaryFixedVariant',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'secondaryFixed', 'secondaryFixedDim', 'onSecondaryFixed', 'onSecondaryFixedVariant',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'tertiaryFixed', 'tertiaryFixedDim', 'onTertiaryFixed', 'onTertiaryFixedVariant',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'background', 'onBackground',
  'surface', 'onSurface', 'surfaceVariant', 'onSurfaceVariant',
  'surfaceDim', 'surfaceBright',
  'surfaceContainerLowest', 'surfaceContainerLow', 'surfaceContainer',
  'surfaceContainerHigh', 'surfaceContainerHighest',
  'inverseSurface', 'inverseOnSurface', 'inversePrimary',
  'outline', 'outlineVariant', 'shadow', 'scrim', 'surfaceTint',
];

const argb = (value) => '#' + (value >>> 0).toString(16).toUpperCase().padStart(8, '0');

const scheme = new SchemeTonalSpot(Hct.fromInt(SEED), /* isDark */ false, /* contrastLevel */ 0.0);
const roles = {};
for (const role of ROLES) {
  const colour = MaterialDynamicColors[role];
  if (!colour) throw new Error(`unknown colour role: ${role}`);
  roles[role] = argb(colour.getArgb(scheme));
}

const table = {
  seed: argb(SEED),
  variant: 'tonalSpot',
  brightness: 'light',
  contrastLevel: 0,
  roles,
};
const text = JSON.stringify(table, null, 2) + '\n';
const out = process.argv[2];
if (out) writeFileSync(out, text);
else process.stdout.write(text);
